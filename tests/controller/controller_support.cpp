/*
 * Implements the controller test helpers: event recorders that store entries under a mutex and
 * wake waiters through a condition variable, a scripted host and a cutting relay that each run an
 * accept loop on their own thread, and a pixel comparison. Every wait holds the lock while its
 * predicate scans the stored entries. Every add notifies after releasing the lock, so a wait
 * returns as soon as its predicate holds or the timeout passes. Both accept loops poll with a 100
 * ms timeout, so the destructors can set stop_, close the listener and join within about that
 * time.
 */
#include "tests/controller/controller_support.hpp"

#include <algorithm>
#include <cstdlib>

#include "protocol/frame.hpp"
#include "security/base64url.hpp"
#include "security/handshake.hpp"

namespace ondalume::test {

// frame_hook runs outside the lock and before the picture is stored, so a hook that blocks also
// delays what wait_for_frame can see.
void RecordingSessionEvents::frame(std::shared_ptr<const Image> image) {
    if (frame_hook) {
        frame_hook(image);
    }
    {
        std::lock_guard lock(mutex_);
        last_frame_ = image;
    }
    // The record's argument is the size as text, such as "1920x1080". add's notify makes
    // wait_for_frame check last_frame_ again.
    add({"frame", {std::to_string(image->width()) + "x" + std::to_string(image->height())}});
}

void RecordingSessionEvents::dir_listing(const DirListing& listing) {
    {
        std::lock_guard lock(mutex_);
        // The listing is stored before its record is added, so a test that waited for
        // "dir_listing" already finds it in listings().
        listings_.push_back(listing);
    }
    add({"dir_listing", {listing.path}});
}

void RecordingSessionEvents::add(SessionRecord record) {
    // hook runs outside the lock, so it may call records() or other readers without deadlocking.
    if (hook) {
        hook(record);
    }
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    changed_.notify_all();
}

std::vector<SessionRecord> RecordingSessionEvents::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<SessionRecord> RecordingSessionEvents::named(const std::string& name) const {
    std::vector<SessionRecord> out;
    // records() copies under the lock, so this scan runs on a snapshot without holding the mutex.
    for (auto& record : records()) {
        if (record.name == name) {
            out.push_back(record);
        }
    }
    return out;
}

std::vector<std::string> RecordingSessionEvents::texts(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& record : named(name)) {
        // Records without arguments, such as disconnected, give an empty string here.
        out.push_back(record.args.empty() ? std::string() : record.args.front());
    }
    return out;
}

bool RecordingSessionEvents::has(const SessionRecord& wanted) const {
    for (auto& record : records()) {
        if (record == wanted) {
            return true;
        }
    }
    return false;
}

bool RecordingSessionEvents::wait_for(const std::function<bool(const SessionRecord&)>& match,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the non-recursive mutex held, so it reads records_ directly instead
    // of calling records(), which would lock the mutex again.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& record : records_) {
            if (match(record)) {
                return true;
            }
        }
        return false;
    });
}

bool RecordingSessionEvents::wait_for(const SessionRecord& wanted,
                                      std::chrono::milliseconds timeout) const {
    return wait_for([&](const SessionRecord& r) { return r == wanted; }, timeout);
}

bool RecordingSessionEvents::wait_for_count(const SessionRecord& wanted, std::size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Counts whole-record equality. For {"progress",{"50"}} with count 2, it needs two records
        // with exactly that name and argument.
        return static_cast<std::size_t>(std::count(records_.begin(), records_.end(), wanted)) >=
               count;
    });
}

bool RecordingSessionEvents::wait_for_name(const std::string& name, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t found = 0;
        for (const auto& record : records_) {
            found += record.name == name ? 1 : 0;
        }
        return found >= count;
    });
}

std::shared_ptr<const Image> RecordingSessionEvents::wait_for_frame(
    const std::function<bool(const Image&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // On timeout this still returns last_frame_, which may be null or a picture that does not
    // match, so the caller must check it.
    changed_.wait_for(lock, timeout, [&] { return last_frame_ && match(*last_frame_); });
    return last_frame_;
}

std::shared_ptr<const Image> RecordingSessionEvents::last_frame() const {
    std::lock_guard lock(mutex_);
    return last_frame_;
}

std::vector<DirListing> RecordingSessionEvents::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

AccessLogCallback EngineLog::callback() {
    // The callback captures this, so the EngineLog must outlive whatever holds the callback.
    return [this](const std::string& event, const std::string& key, const nlohmann::json& d) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({event, key, d});
        }
        changed_.notify_all();
    };
}

bool EngineLog::wait_for(const std::string& event, std::size_t count,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.event == event; })) >= count;
    });
}

std::vector<EngineLog::Entry> EngineLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<EngineLog::Entry> EngineLog::named(const std::string& event) const {
    std::vector<Entry> out;
    for (auto& entry : entries()) {
        if (entry.event == event) {
            out.push_back(entry);
        }
    }
    return out;
}

DeviceIdentity test_identity(const std::string& device_id) {
    DeviceIdentity identity;
    identity.device_id = device_id;
    // Each call generates a fresh key, so two identities made from the same id differ.
    identity.private_key = Ed25519PrivateKey::generate();
    return identity;
}

// thread_ is declared last, so script_, key_ and listener_ are built before _run starts using
// them.
ScriptedHost::ScriptedHost(Script script)
    : script_(std::move(script)),
      key_(Ed25519PrivateKey::generate()),
      listener_("127.0.0.1", 0),
      thread_([this] { _run(); }) {}

ScriptedHost::~ScriptedHost() {
    // stop_ and the listener close end the accept loop. Shutting the registered streams makes a
    // script blocked on its channel fail out, so the join can return.
    stop_ = true;
    listener_.close();
    {
        std::lock_guard lock(streams_mutex_);
        for (auto* stream : streams_) {
            stream->shutdown();
        }
    }
    thread_.join();
}

std::string ScriptedHost::public_key() const {
    return base64url_encode(key_.public_raw());
}

void ScriptedHost::_run() {
    while (!stop_) {
        std::unique_ptr<TcpStream> stream;
        try {
            // Returns null when no connection arrives within 100 ms, which lets the loop check
            // stop_ again.
            stream = listener_.accept(100ms);
        } catch (const std::exception&) {
            return;
        }
        if (!stream) {
            continue;
        }
        {
            std::lock_guard lock(streams_mutex_);
            // Registered so the destructor can shut the stream down while a script is still using
            // it.
            streams_.push_back(stream.get());
        }
        try {
            // The first frame is the controller's hello, passed to the script as JSON. Any
            // exception from the handshake, the channel or the script ends only this connection,
            // and the loop then accepts the next.
            auto channel = open_secure_host(*stream, key_, std::nullopt);
            Frame first = recv_frame(*channel);
            script_(*channel, recv_json_payload(first.payload));
        } catch (const std::exception&) {
        }
        {
            std::lock_guard lock(streams_mutex_);
            // Removed under the lock before the stream is destroyed at the end of the iteration,
            // so the destructor never touches a freed stream.
            std::erase(streams_, stream.get());
        }
        stream->shutdown();
        stream->close();
    }
}

CutProxy::CutProxy(std::uint16_t target)
    : target_(target), listener_("127.0.0.1", 0), thread_([this] { _accept_loop(); }) {}

CutProxy::~CutProxy() {
    // The accept thread is stopped first so no new pairs appear. cut() then unblocks the pump
    // threads so they can be joined.
    stop_ = true;
    listener_.close();
    thread_.join();
    cut();
    std::lock_guard lock(pairs_mutex_);
    for (auto& pair : pairs_) {
        pair->up.join();
        pair->down.join();
    }
}

void CutProxy::cut() {
    std::lock_guard lock(pairs_mutex_);
    for (auto& pair : pairs_) {
        pair->client->shutdown();
        pair->server->shutdown();
    }
}

void CutProxy::_accept_loop() {
    // Copies one direction in 64 KiB chunks until the source reports 0 bytes or throws. It then
    // shuts both streams, which also ends the opposite pump.
    auto pump = [](Stream& from, Stream& to) {
        std::vector<std::uint8_t> buffer(1 << 16);
        try {
            for (;;) {
                const std::size_t got = from.read_some(buffer);
                if (got == 0) {
                    break;
                }
                to.write_all({buffer.data(), got});
            }
        } catch (const std::exception&) {
        }
        from.shutdown();
        to.shutdown();
    };
    while (!stop_) {
        std::unique_ptr<TcpStream> client;
        try {
            client = listener_.accept(100ms);
        } catch (const std::exception&) {
            return;
        }
        if (!client) {
            continue;
        }
        // In silent mode the client is kept open in held_ without any connection to the target, so
        // the peer sees an accepted connection that never sends a byte.
        if (silent_mode_) {
            held_.push_back(std::move(client));
            ++silent_;
            continue;
        }
        std::unique_ptr<TcpStream> server;
        try {
            server = TcpStream::connect("127.0.0.1", target_, 5s);
        } catch (const std::exception&) {
            // On a failed connect, the client stream is destroyed when this iteration ends.
            continue;
        }
        auto pair = std::make_unique<Pair>();
        pair->client = std::move(client);
        pair->server = std::move(server);
        // The raw pointer stays valid because the Pair object itself never moves; it lives in
        // pairs_ until the destructor has joined both threads.
        Pair* raw = pair.get();
        raw->up = std::thread([raw, pump] { pump(*raw->client, *raw->server); });
        raw->down = std::thread([raw, pump] { pump(*raw->server, *raw->client); });
        // Counts only forwarded connections; silent ones are counted in silent_.
        ++accepted_;
        std::lock_guard lock(pairs_mutex_);
        pairs_.push_back(std::move(pair));
    }
}

// Compares the first three channels of each pixel. For (10,20,30) against (12,20,25), the
// differences are 2, 0 and 5, so max is 5 and the total adds 7 over 3 channels. An empty area
// leaves max 0 and mean 0.
PictureDifference compare(ImageView a, ImageView b, Rect area) {
    PictureDifference out;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            const std::uint8_t* p = a.pixel(x, y);
            const std::uint8_t* q = b.pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(p[c]) - int(q[c]));
                out.max = std::max(out.max, d);
                total += static_cast<std::uint64_t>(d);
                ++count;
            }
        }
    }
    out.mean = count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
    return out;
}

}  // namespace ondalume::test
