/*
 * Starts child processes with posix_spawn, either detached or with logged output and waited for.
 * SpawnSetup owns one call's file actions and attributes, _argv builds the argument vector, and
 * _spawn_logged and _reap are the two halves that both run_and_wait overloads share. The
 * cancellable overload adds a Linux process descriptor and polls it beside the WaitCancel's
 * eventfd, so a cancel can end the wait before the child ends.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "updates/process_launch.hpp"

// The current environment, passed unchanged to every spawned program.
extern char** environ;

namespace ondalume {

namespace {

// posix_spawn's C structures with their clean-up tied to scope.
class SpawnSetup {
public:
    // Both structures are initialised here; when the second fails, the first is destroyed before
    // throwing, because the destructor does not run for a constructor that throws.
    SpawnSetup() {
        _check(posix_spawn_file_actions_init(&actions_));
        if (const int error = posix_spawnattr_init(&attributes_); error != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};

    // posix_spawn functions return an error number instead of setting errno, so that number goes
    // straight into the exception.
    static void _check(int error) {
        if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
    }
};

// argv for posix_spawn: the program's path first, then the arguments; storage keeps the texts.
std::vector<char*> _argv(const std::string& path, const std::vector<std::string>& arguments,
                         std::vector<std::string>& storage) {
    // Entry 0 is the program's path. Pointers are taken only after storage is complete and stay
    // valid while storage is neither changed nor destroyed; the trailing null ends the list.
    // Example: path "/bin/x" with arguments {"-a"} gives {"/bin/x", "-a", nullptr}.
    storage.reserve(arguments.size() + 1);
    storage.push_back(path);
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts program with its output appended to output_file; returns the child's process id.
pid_t _spawn_logged(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& output_file) {
    SpawnSetup setup;
    auto& actions = setup.actions_;
    const std::string output = output_file.string();
    // File actions run in the child in order: descriptor 0 becomes the null device, then 1 the log
    // file.
    SpawnSetup::_check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    // O_APPEND makes each run add to the end of one log; O_NOFOLLOW makes the open fail when the
    // log path is a symbolic link.
    SpawnSetup::_check(posix_spawn_file_actions_addopen(
        &actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
    // Standard error duplicates the already opened descriptor 1, so both streams share one open
    // file and its append position.
    SpawnSetup::_check(posix_spawn_file_actions_adddup2(&actions, 1, 2));
    // Comes after the opens so descriptors 0 to 2 survive while everything from 3 up is closed.
    SpawnSetup::_check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    // The child starts with no blocked signals and with SIGPIPE at its default action even if this
    // process ignores it, since an ignored disposition would otherwise survive exec.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    auto& attributes = setup.attributes_;
    SpawnSetup::_check(posix_spawnattr_setsigmask(&attributes, &no_signals));
    SpawnSetup::_check(posix_spawnattr_setsigdefault(&attributes, &default_signals));
    SpawnSetup::_check(
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    const std::string path = program.string();
    std::vector<std::string> storage;
    auto argv = _argv(path, arguments, storage);
    pid_t child = 0;
    const int error =
        posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    // The message carries the program path, so the exception tells which program could not start.
    if (error != 0) throw std::system_error(error, std::generic_category(), path);
    return child;
}

// Waits for child, retrying when a signal interrupts the wait. A normal exit returns its status;
// an ending by signal returns 128 plus the signal number, so SIGKILL (9) gives 137.
int _reap(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& output_file) {
    // Spawning throws before any wait, so a program that cannot start never reaches _reap.
    return _reap(_spawn_logged(program, arguments, output_file));
}

// The counter starts at zero, so a new object is not cancelled. Nonblocking keeps cancel() from
// blocking when the counter is full.
WaitCancel::WaitCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WaitCancel::~WaitCancel() {
    ::close(fd_);
}

// Adds one to the eventfd counter. Nothing ever reads it back, so the counter never returns to
// zero and the object stays cancelled.
void WaitCancel::cancel() noexcept {
    const std::uint64_t one = 1;
    // A full counter is already readable; nothing else can fail here.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool WaitCancel::cancelled() const noexcept {
    // A zero time-out makes this a check that does not wait: poll returns 1 exactly when the
    // counter is nonzero.
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

std::optional<int> run_and_wait(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& output_file,
                                const WaitCancel& cancel) {
    // Checked before spawning, so a cancel that came first starts nothing.
    if (cancel.cancelled()) return std::nullopt;
    const pid_t child = _spawn_logged(program, arguments, output_file);
    // A process descriptor turns "the child ended" into something poll() can wait for beside
    // the cancel.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    // Without a process descriptor the cancel cannot be watched beside the child, so this waits to
    // the end.
    if (process < 0) return _reap(child);
    pollfd entries[2] = {{process, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    while (true) {
        // Waits with no time-out; a signal that interrupts poll just restarts it.
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            const int error = errno;
            ::close(process);
            throw std::system_error(error, std::generic_category(), "poll");
        }
        // The child's end is tested first, so when both are ready in the same poll the exit status
        // is returned rather than nothing.
        if (entries[0].revents != 0) break;
        // On cancel the child is left running and is not waited for here.
        if (entries[1].revents != 0) {
            ::close(process);
            return std::nullopt;
        }
    }
    ::close(process);
    // The descriptor only reports the end; the status still comes from waitpid, which returns at
    // once now that the child has ended.
    return _reap(child);
}

void start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
    SpawnSetup setup;
    auto& actions = setup.actions_;
    // All three standard streams go to the null device.
    SpawnSetup::_check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    SpawnSetup::_check(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    SpawnSetup::_check(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    // Whatever this process has open, with or without close-on-exec, stays here.
    SpawnSetup::_check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));

    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    // SIGCHLD is reset too, so the program does not start with it ignored when this process
    // ignores it; POSIX_SPAWN_SETSID below puts the child in a new session.
    sigaddset(&default_signals, SIGCHLD);
    auto& attributes = setup.attributes_;
    SpawnSetup::_check(posix_spawnattr_setsigmask(&attributes, &no_signals));
    SpawnSetup::_check(posix_spawnattr_setsigdefault(&attributes, &default_signals));
    SpawnSetup::_check(posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    const std::string path = program.string();
    std::vector<std::string> storage;
    auto argv = _argv(path, arguments, storage);

    pid_t child = 0;
    const int error =
        posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), path);
    // Not waited for: the application quits right after starting the installer.
}

}  // namespace ondalume
