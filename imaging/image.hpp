#pragma once
// BGRX pixel buffers: the one pixel layout of the screen pipeline.
//
// A pixel is four bytes in memory: blue, green, red, then a pad byte. That is the native layout of
// the X11 capture, what TurboJPEG reads and writes as TJPF_BGRX, what libyuv calls "ARGB" and
// what Qt calls QImage::Format_RGB32 on a little-endian machine (when the pad byte is 0xFF), so a
// frame crosses the host and the controller without a single conversion. The pad byte never
// carries meaning: comparisons look at blue, green and red only.
//
// ImageView and MutableImageView are non-owning windows onto pixels somebody else keeps alive;
// `stride` is the distance in bytes between the starts of two rows (at least width * 4). Image
// owns its pixels with a tight stride and keeps its buffer across resizes, so a caller that reuses
// one Image per stream stops allocating once the largest frame has been seen.
//
// None of these types lock: one thread uses an image at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ondalume {

inline constexpr int BYTES_PER_PIXEL = 4;

// Every failure of this library. The message is Portuguese, fit to show as the reason a stream
// or a connection ended.
class ImagingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A rectangle in pixels: left and top inclusive, width and height counted from there.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    std::int64_t area() const { return empty() ? 0 : std::int64_t{width} * height; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The overlap of two rectangles; an empty rectangle when they do not overlap.
Rect intersect(const Rect& a, const Rect& b);

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// One BGRX colour; `pad` is written as given (0xFF keeps the pixels valid as opaque RGB32).
struct Bgrx {
    std::uint8_t b = 0;
    std::uint8_t g = 0;
    std::uint8_t r = 0;
    std::uint8_t pad = 0xFF;
};

inline constexpr Bgrx rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Bgrx{b, g, r, 0xFF};
}

struct ImageView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
    Size size() const { return {width, height}; }
    const std::uint8_t* row(int y) const { return data + std::ptrdiff_t{y} * stride; }
    const std::uint8_t* pixel(int x, int y) const { return row(y) + std::ptrdiff_t{x} * 4; }
    // The window onto `area` clipped to this view (same stride, no copy). A clipped-away area
    // gives an empty view.
    ImageView sub(const Rect& area) const;
};

struct MutableImageView {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
    Size size() const { return {width, height}; }
    std::uint8_t* row(int y) const { return data + std::ptrdiff_t{y} * stride; }
    std::uint8_t* pixel(int x, int y) const { return row(y) + std::ptrdiff_t{x} * 4; }
    MutableImageView sub(const Rect& area) const;
    operator ImageView() const { return {data, width, height, stride}; }
};

class Image {
public:
    Image() = default;
    Image(int width, int height) { resize(width, height); }
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;

    // Sets the size; pixel contents are unspecified afterwards. The buffer is only reallocated
    // when the new size needs more bytes than it ever held. Negative sizes count as 0.
    void resize(int width, int height);
    // Makes this image an exact copy of `source` (reusing the buffer).
    void assign(ImageView source);

    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_ * BYTES_PER_PIXEL; }
    Size size() const { return {width_, height_}; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    std::size_t byte_size() const { return std::size_t(stride()) * std::size_t(height_); }
    std::size_t capacity() const { return capacity_; }

    std::uint8_t* data() { return pixels_.get(); }
    const std::uint8_t* data() const { return pixels_.get(); }
    ImageView view() const { return {pixels_.get(), width_, height_, stride()}; }
    MutableImageView mutable_view() { return {pixels_.get(), width_, height_, stride()}; }
    operator ImageView() const { return view(); }

private:
    std::unique_ptr<std::uint8_t[]> pixels_;
    std::size_t capacity_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// Paints `area` (clipped to the image) with one colour. The host covers the owner's own panels
// this way before a frame is digested and encoded.
void fill_rect(MutableImageView image, const Rect& area, Bgrx colour);

// Copies all of `source` into `target` with its top-left corner at (x, y). Parts that fall outside
// `target` are left out, so a tile from a peer can never write outside the canvas.
void paste(ImageView source, MutableImageView target, int x, int y);

// Copies the `source` rectangle of `image` so that its top-left corner lands at (x, y), as the
// image stood before the copy (the two rectangles may overlap). Both must lie inside the image;
// otherwise nothing is copied.
void move_within(MutableImageView image, const Rect& source, int x, int y);

// True when both views have the same size and the same blue, green and red in every pixel
// (strides and pad bytes may differ).
bool same_pixels(ImageView a, ImageView b);

// The pixels as packed R, G, B bytes (width * 3 per row), for code outside the pipeline that
// wants plain RGB. `out` is resized and reused.
void bgrx_to_rgb(ImageView source, std::vector<std::uint8_t>& out);

}  // namespace ondalume
