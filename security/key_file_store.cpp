// The "keyfile" data key: 32 random bytes in a file only its owner can read, kept outside the
// data folder so that copying the data folder alone does not carry the key along.

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "security/secret_store.hpp"

namespace ondalume {
namespace {

constexpr std::size_t DATA_KEY_SIZE = 32;
// Also thrown when a store of another scheme is asked for, or when no key exists and create is
// false.
const char* const CANNOT_OPEN = "Não foi possível abrir a identidade protegida";

// Owns a POSIX descriptor and closes it once, when it goes out of scope. A negative value marks a
// failed open and is never closed. Copying is deleted so two owners never close the same number.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void _throw_key_file_error(const std::filesystem::path& file, int error) {
    throw std::system_error(error, std::generic_category(),
                            "Não foi possível criar o arquivo de chave " + file.string());
}

// Caches the key after the first successful read or creation. The destructor wipes the cached
// copy.
class KeyFileStore final : public SecretKeyStore {
public:
    explicit KeyFileStore(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}
    ~KeyFileStore() override {
        if (key_) {
            wipe(*key_);
        }
    }
    KeyFileStore(const KeyFileStore&) = delete;
    KeyFileStore& operator=(const KeyFileStore&) = delete;

    std::string scheme() const override { return std::string(SCHEME_KEY_FILE); }

    // Refuses any scheme but keyfile. With create false, a missing file throws instead of making a
    // key that no existing secret was sealed with.
    Key32 data_key(std::string_view scheme, bool create) override {
        if (scheme != SCHEME_KEY_FILE) {
            throw std::runtime_error(CANNOT_OPEN);
        }
        // The lock covers both the read and the creation, so threads sharing this store create at
        // most one key. Separate processes are kept apart by link in _create_key.
        std::lock_guard lock(mutex_);
        if (!key_) {
            key_ = _read_key();
            if (!key_) {
                if (!create) {
                    throw std::runtime_error(CANNOT_OPEN);
                }
                key_ = _create_key();
            }
        }
        // Returns a copy; the cached key stays in the store.
        return *key_;
    }

private:
    // The key, or nothing when the file does not exist. A file that exists but is not a private
    // 32-byte key is refused rather than replaced: replacing it would lose every secret sealed
    // under it.
    std::optional<Key32> _read_key() const {
        // O_NOFOLLOW makes a symlink at the key's name fail to open. That failure is reported as a
        // read error, not followed.
        Descriptor file(::open(key_file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (file.get() < 0) {
            // Only absence means "no key"; every other open error throws.
            if (errno == ENOENT) {
                return std::nullopt;
            }
            throw std::system_error(
                errno, std::generic_category(),
                "Não foi possível ler o arquivo de chave " + key_file_.string());
        }
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) {
            throw std::system_error(
                errno, std::generic_category(),
                "Não foi possível ler o arquivo de chave " + key_file_.string());
        }
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            throw std::runtime_error("O arquivo de chave " + key_file_.string() +
                                     " não pertence a este usuário");
        }
        // Any group or other permission bit refuses the file; for example, 0640 fails and 0600
        // passes.
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            throw std::runtime_error("O arquivo de chave " + key_file_.string() +
                                     " pode ser acessado por outros usuários; a permissão deve "
                                     "ser 0600");
        }
        // The size is checked before reading, so an exact 32-byte read is expected below.
        if (info.st_size != static_cast<off_t>(DATA_KEY_SIZE)) {
            throw std::runtime_error("O arquivo de chave " + key_file_.string() +
                                     " não tem 32 bytes");
        }
        Key32 key{};
        std::size_t have = 0;
        // Retries short reads and EINTR. A read of 0 means the file shrank after fstat, and the
        // partial key is wiped.
        while (have < key.size()) {
            const ssize_t got = ::read(file.get(), key.data() + have, key.size() - have);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                wipe(key);
                throw std::runtime_error("O arquivo de chave " + key_file_.string() +
                                         " não tem 32 bytes");
            }
            have += static_cast<std::size_t>(got);
        }
        return key;
    }

    // Writes a fresh key to a private temporary and links it into place: link() fails when the
    // name exists, so a second process that raced to create the key reads the winner's key
    // instead, and nobody ever sees a partly written file.
    Key32 _create_key() const {
        const std::filesystem::path folder = key_file_.parent_path();
        std::error_code error;
        // Only a missing folder is created and then set to 0700. An existing folder keeps its
        // permissions.
        if (!folder.empty() && !std::filesystem::exists(folder, error)) {
            std::filesystem::create_directories(folder, error);
            if (error) {
                _throw_key_file_error(key_file_, error.value());
            }
            if (::chmod(folder.c_str(), S_IRWXU) != 0) {
                _throw_key_file_error(key_file_, errno);
            }
        }

        Key32 key{};
        random_fill(key);
        // The process ID keeps temporaries of concurrent processes apart. O_EXCL below still
        // refuses a leftover with the same name.
        const std::filesystem::path temporary =
            key_file_.string() + "." + std::to_string(::getpid()) + ".tmp";
        {
            Descriptor file(::open(temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                   S_IRUSR | S_IWUSR));
            if (file.get() < 0) {
                const int code = errno;
                wipe(key);
                _throw_key_file_error(key_file_, code);
            }
            // A single write call. A short write or a failed fsync counts as failure.
            const bool written =
                ::write(file.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                ::fsync(file.get()) == 0;
            if (!written) {
                // A short write may leave errno at 0, so EIO stands in.
                const int code = errno != 0 ? errno : EIO;
                wipe(key);
                std::filesystem::remove(temporary, error);
                _throw_key_file_error(key_file_, code);
            }
        }
        const int linked = ::link(temporary.c_str(), key_file_.c_str());
        // Saved before remove, which may change errno.
        const int link_error = errno;
        // Removed on both outcomes. On success the key stays reachable through key_file_, the
        // second link to the same data.
        std::filesystem::remove(temporary, error);
        if (linked != 0) {
            wipe(key);
            // EEXIST means another process linked its key first. That key is read and returned
            // instead of this one.
            if (link_error != EEXIST) {
                _throw_key_file_error(key_file_, link_error);
            }
            if (auto existing = _read_key()) {
                return *existing;
            }
            // The name existed at link time but no key could be read afterwards.
            throw std::runtime_error(CANNOT_OPEN);
        }
        return key;
    }

    const std::filesystem::path key_file_;
    std::mutex mutex_;
    std::optional<Key32> key_;
};

}  // namespace

std::shared_ptr<SecretKeyStore> make_key_file_store(std::filesystem::path key_file) {
    return std::make_shared<KeyFileStore>(std::move(key_file));
}

}  // namespace ondalume
