// Two threads of ours write the same field, with or without a lock between them. Each thread
// calls into Qt first, with a QCoreApplication alive, so Qt's libraries are loaded and in use
// around the race without being part of it.
//
//   tsan_race_probe field|global|locked

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QString>

namespace {

struct Shared {
    int value = 0;
};

std::mutex value_mutex;

}  // namespace

// Outside the unnamed namespace: a store to a variable nothing else could read may be dropped.
int probe_global_value = 0;

namespace {

__attribute__((noinline)) void write_field(Shared& shared, int value) {
    shared.value = value;
}

__attribute__((noinline)) void write_global(int value) {
    probe_global_value = value;
}

__attribute__((noinline)) void write_field_locked(Shared& shared, int value) {
    std::lock_guard lock(value_mutex);
    shared.value = value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string mode = argv[1];
    if (mode != "field" && mode != "global" && mode != "locked") {
        return 2;
    }
    QCoreApplication app(argc, argv);
    auto shared = std::make_unique<Shared>();
    auto work = [&](int number) {
        const QString label = QString::number(number);
        const int value = static_cast<int>(label.size()) + number;
        if (mode == "field") {
            write_field(*shared, value);
        } else if (mode == "global") {
            write_global(value);
        } else {
            write_field_locked(*shared, value);
        }
    };
    std::thread first(work, 1);
    std::thread second(work, 2);
    first.join();
    second.join();
    return 0;
}
