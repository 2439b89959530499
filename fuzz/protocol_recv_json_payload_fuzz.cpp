// Parses arbitrary bytes as a `J` payload and runs the message readers over the result, as a
// receiver would. Refusals must be ProtocolError; anything accepted must survive the readers
// and encode again.
#include <cstddef>
#include <cstdint>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

namespace {

template <typename Fn>
void tolerate_protocol_error(Fn&& fn) {
    try {
        fn();
    } catch (const ondalume::ProtocolError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondalume;
    nlohmann::json message;
    try {
        message = recv_json_payload(ByteView(data, size));
    } catch (const ProtocolError&) {
        return 0;
    }
    (void)encode_json(message);
    (void)message_type(message);
    tolerate_protocol_error([&] { (void)parse_hello(message); });
    tolerate_protocol_error([&] { (void)parse_hello_ok(message); });
    tolerate_protocol_error([&] { (void)hello_refusal(message); });
    tolerate_protocol_error([&] { (void)read_pointer(message); });
    tolerate_protocol_error([&] { (void)read_scroll_delta(message); });
    tolerate_protocol_error([&] { (void)read_monitor_request(message); });
    tolerate_protocol_error([&] { (void)read_file_announcement(message); });
    tolerate_protocol_error([&] { (void)read_cursor(message); });
    tolerate_protocol_error([&] { (void)read_monitor_selected(message); });
    tolerate_protocol_error([&] { (void)read_dir_listing(message); });
    tolerate_protocol_error([&] {
        const std::string text = read_text(message);
        (void)incoming_chat(text);
        (void)incoming_clipboard(text);
    });
    return 0;
}
