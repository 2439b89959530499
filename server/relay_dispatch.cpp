/*
 * Routes the first line of each connection by its mode, and most modes turn into a decision that
 * runs on the worker pool. Challenge and health lines are answered at once on the network thread.
 * Every other mode goes through offload, whose result is posted back to the network thread and
 * applied by on_control, on_request or on_host_tunnel. The controls map (device id to control
 * connection), pending (session token to waiting requester), challenges and the queue counters are
 * touched only from network-thread code here. A request and a host tunnel are paired through a
 * session token that on_request stores in pending and on_host_tunnel takes out; forget drops a
 * connection's entries when it ends.
 */
#include "server/relay_server_impl.hpp"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "security/crypto.hpp"
#include "internet/relay_wire.hpp"
#include "server/relay_connection.hpp"
#include "server/relay_log.hpp"
#include "server/secrets.hpp"

namespace ondalume {

namespace {

namespace field = relay_wire::field;
namespace mode = relay_wire::mode;

// Decisions waiting for or running on the worker pool. Beyond this, new requests are refused
// at once rather than queued behind minutes of password hashing.
constexpr std::size_t MAX_QUEUED_DECISIONS = 512;
// Of those, the ones that hash a password (Argon2id, 64 MiB and tens of milliseconds each):
// a flood of sign-ins is refused as "busy" instead of delaying every registration and request.
constexpr std::size_t MAX_QUEUED_PASSWORD_WORK = 32;
// Registration challenges handed out and not yet used; beyond this the relay is "busy" until
// some are used or expire.
constexpr std::size_t MAX_OUTSTANDING_CHALLENGES = 10000;
// take_challenge accepts a challenge only while now is before its issue time plus 60 s; expired
// ones stay in the table until issue_challenge sweeps a full table.
constexpr auto CHALLENGE_LIFETIME = std::chrono::seconds(60);

// What the network thread does with a decision from the worker pool.
enum class Applied { reply, control, request, host_tunnel };

// The modes decided on the worker pool; "challenge" and "health" are answered on the network
// thread at once.
struct Route {
    // Compared by string content against the first line's mode in route_of.
    const char* mode;
    Applied applied;
    // When true, offload also counts the job against MAX_QUEUED_PASSWORD_WORK.
    bool hashes_password;
};
// A mode that is missing here and is not challenge or health is refused with UNKNOWN_MODE by
// dispatch.
constexpr Route ROUTES[] = {
    {mode::CONTROL, Applied::control, false},
    {mode::REQUEST, Applied::request, false},
    {mode::HOST_TUNNEL, Applied::host_tunnel, false},
    {mode::PEER_KEY, Applied::reply, false},
    {mode::LOGIN, Applied::reply, true},
    {mode::CHANGE_PASSWORD, Applied::reply, true},
    {mode::REFRESH, Applied::reply, false},
    {mode::LOGOUT, Applied::reply, false},
    {mode::AUDIT, Applied::reply, false},
};

// Linear scan over a static array; the returned pointer stays valid for the whole program, or is
// nullptr when nothing matches.
const Route* route_of(const std::string& line_mode) {
    for (const Route& route : ROUTES) {
        if (line_mode == route.mode) {
            return &route;
        }
    }
    return nullptr;
}

}  // namespace

// The network thread's side of every first line: the mode picks the decision that runs on the
// worker pool and what happens to the connection once it is back.

template <class Work, class Done>
void RelayServer::Impl::offload(std::shared_ptr<RelayConnection> connection, Work job, Done done,
                                bool hashes_password) {
    using Result = std::invoke_result_t<Work&>;
    // Both limits apply: with 512 decisions outstanding everything is refused, and with 32
    // password jobs a login is refused even if the total is only 40.
    if (queued_decisions >= MAX_QUEUED_DECISIONS ||
        (hashes_password && queued_password_work >= MAX_QUEUED_PASSWORD_WORK)) {
        relay_log("pedido de " + connection->address + " recusado: servidor ocupado");
        connection->finish_with(refusal(relay_wire::refused::SERVER_BUSY));
        return;
    }
    // The counters rise here and fall only in the handler posted back to the network thread. Each
    // slot is therefore held until the result is back, even when the connection has closed in the
    // meantime.
    ++queued_decisions;
    if (hashes_password) {
        ++queued_password_work;
    }
    asio::post(*workers, [this, connection = std::move(connection), job = std::move(job),
                          done = std::move(done), hashes_password]() mutable {
        // The optional stays empty when the job throws, and that case is answered with
        // SERVER_ERROR below.
        std::optional<Result> result;
        try {
            result.emplace(job());
        } catch (const std::exception& error) {
            relay_log(std::string("falha interna: ") + error.what());
        }
        // The connection travels back to the network thread: its last reference is never
        // dropped on a worker.
        asio::post(io, [this, connection = std::move(connection), done = std::move(done),
                        result = std::move(result), hashes_password]() mutable {
            // Decremented before the early returns, so closed or stopping connections still give
            // back their slot.
            --queued_decisions;
            if (hashes_password) {
                --queued_password_work;
            }
            // The connection may have closed while the job ran; its result is discarded.
            if (connection->is_closed()) {
                return;
            }
            // During stop, results are never applied; the connection is closed instead.
            if (stopping) {
                connection->close_now();
                return;
            }
            if (!result) {
                connection->finish_with(refusal(relay_wire::refused::SERVER_ERROR));
                return;
            }
            // done receives the connection and takes the result by move.
            done(connection, std::move(*result));
        });
    });
}

// Order matters here: refuse everything while stopping, rate-limit challenge and control lines,
// answer challenge and health at once, and queue only the routed modes.
void RelayServer::Impl::dispatch(const std::shared_ptr<RelayConnection>& connection, Json message) {
    if (stopping) {
        connection->close_now();
        return;
    }
    const std::string line_mode = text_field(message, field::MODE);
    // Copied because the job runs on a worker and captures only values, never the connection.
    const std::string address = connection->address;
    std::string challenge;
    // Challenge and control share one per-address allowance, so fetching a challenge and
    // registering with it each use one slot.
    if (line_mode == mode::CONTROL || line_mode == mode::CHALLENGE) {
        if (!registrations_per_address.allow(address, clock.now())) {
            relay_log("registro recusado para " + address + ": muitos registros seguidos");
            connection->finish_with(refusal(relay_wire::refused::RATE_LIMITED));
            return;
        }
        if (line_mode == mode::CHALLENGE) {
            connection->finish_with(issue_challenge(message));
            return;
        }
        // The challenge is consumed here on the network thread before the job is queued, so it
        // cannot be reused even if the control is later refused. An empty string means no valid
        // challenge, and decide receives it as such.
        challenge = take_challenge(message);
    } else if (line_mode == mode::HEALTH) {
        connection->finish_with(accepted());
        return;
    }
    // Control falls through to here; challenge and health have already returned.
    const Route* route = route_of(line_mode);
    if (route == nullptr) {
        connection->finish_with(refusal(relay_wire::refused::UNKNOWN_MODE));
        return;
    }
    offload(
        connection,
        [this, line_mode, message = std::move(message), address,
         challenge = std::move(challenge)]() mutable {
            // mutable so the message can be moved into decide on the worker thread.
            return decide(line_mode, std::move(message), address, challenge);
        },
        [this, applied = route->applied](const std::shared_ptr<RelayConnection>& c,
                                         RelayDecision d) {
            // The action comes from the route captured at dispatch time, not from the decision.
            switch (applied) {
            case Applied::control:
                on_control(c, std::move(d));
                break;
            case Applied::request:
                on_request(c, std::move(d));
                break;
            case Applied::host_tunnel:
                on_host_tunnel(c, std::move(d));
                break;
            case Applied::reply:
                // Reply-only modes send the decision's reply and end the connection.
                c->finish_with(d.reply);
                break;
            }
        },
        route->hashes_password);
}

void RelayServer::Impl::on_control(const std::shared_ptr<RelayConnection>& connection,
                                   RelayDecision decision) {
    // A refused registration is answered and ends without touching controls.
    if (!decision.accepted) {
        connection->finish_with(decision.reply);
        return;
    }
    // One live control connection per computer: the newest wins, since the older one is most
    // likely a connection the computer already gave up on.
    const auto found = controls.find(decision.device_id);
    // The same connection registering again is kept. The older entry is erased before close_now,
    // so the map never points at a closed connection, and forget's pointer check leaves the new
    // entry alone.
    if (found != controls.end() && found->second != connection) {
        auto older = found->second;
        controls.erase(found);
        older->close_now();
    }
    controls[decision.device_id] = connection;
    // Atomic copy of the map size for metrics read from other threads.
    control_count.store(controls.size());
    connection->become_control(decision.device_id, decision.reply);
}

void RelayServer::Impl::on_request(const std::shared_ptr<RelayConnection>& connection,
                                   RelayDecision decision) {
    if (!decision.accepted) {
        connection->finish_with(decision.reply);
        return;
    }
    // The target must have a live control connection when the decision comes back, not only when
    // it was made.
    const auto target = controls.find(decision.target_id);
    if (target == controls.end()) {
        log_event(relay_event("relay_request", decision.controller_id, "", decision.technician,
                              Json{{"target", decision.target_id}, {"result", "offline"}},
                              connection->address));
        relay_log("pedido de " + decision.controller_id + " (" + decision.technician + ") para " +
                  decision.target_id + ": computador offline");
        connection->finish_with(refusal(relay_wire::refused::TARGET_OFFLINE));
        return;
    }
    // The random session token is the key that on_host_tunnel later uses to find this request.
    std::string session = random_token(SESSION_TOKEN_BYTES);
    Json reply = {{field::OK, true},
                  {field::TARGET_NAME, decision.target_name},
                  {field::TARGET_KEY, decision.target_key},
                  {field::SESSION, session}};
    // pending keeps a strong reference to the requester plus the reply, which is sent only once
    // the host tunnel arrives.
    pending[session] = Pending{connection, decision.target_id, std::move(reply),
                               decision.controller_id, decision.technician};
    // These tunnel fields on the requester tie it to the session and technician.
    connection->tunnel_device = decision.controller_id;
    connection->tunnel_session = session;
    connection->tunnel_technician = decision.technician;
    log_event(relay_event("relay_request", decision.controller_id, session, decision.technician,
                          Json{{"target", decision.target_id}, {"result", "notified"}},
                          connection->address));
    // on_host_tunnel pairs only with a requester that is still waiting.
    connection->wait_for_pair(session);
    // The target's control connection is told the session and the controller's identity and key; a
    // later host tunnel must name this session.
    target->second->send_line(Json{{field::TYPE, relay_wire::line_type::INCOMING},
                                   {field::SESSION, session},
                                   {field::CONTROLLER, decision.controller},
                                   {field::CONTROLLER_ID, decision.controller_id},
                                   {field::CONTROLLER_KEY, decision.controller_key}});
    // Only the first 8 characters of the session token reach the log.
    relay_log("pedido de " + decision.controller_id + " (" + decision.technician + ") para " +
              decision.target_id + ", sessão " + session.substr(0, 8) +
              "…: aguardando o túnel do computador");
}

void RelayServer::Impl::on_host_tunnel(const std::shared_ptr<RelayConnection>& connection,
                                       RelayDecision decision) {
    if (!decision.accepted) {
        connection->finish_with(decision.reply);
        return;
    }
    const auto found = pending.find(decision.session);
    // All three checks must pass: the session is known, the tunnel comes from the device the
    // request targeted, and the requester still waits. A tunnel from another device with a valid
    // session is refused, and the pending entry stays.
    if (found == pending.end() || found->second.target_id != decision.device_id ||
        !found->second.requester->is_waiting_pair()) {
        relay_log("túnel de " + decision.device_id + " recusado: sessão desconhecida");
        connection->finish_with(refusal(relay_wire::refused::TUNNEL_UNKNOWN));
        return;
    }
    // Copied out before erase, which invalidates found.
    const auto requester = found->second.requester;
    const Json reply = std::move(found->second.reply);
    const std::string controller_id = found->second.controller_id;
    const std::string technician = found->second.technician;
    pending.erase(found);
    connection->tunnel_device = decision.device_id;
    connection->tunnel_session = decision.session;
    connection->tunnel_technician = technician;
    log_event(relay_event("relay_tunnel_open", decision.device_id, decision.session, technician,
                          Json{{"controller_id", controller_id}}, connection->address));
    // The pending entry is already gone, so the session can be paired only once.
    start_tunnel(requester, connection, reply);
    relay_log("túnel aberto de " + controller_id + " (" + technician + ") para " +
              decision.device_id + ", sessão " + decision.session.substr(0, 8) + "…");
}

void RelayServer::Impl::start_tunnel(const std::shared_ptr<RelayConnection>& requester,
                                     const std::shared_ptr<RelayConnection>& host,
                                     const Json& reply) {
    // The host gets accepted first, then the requester gets the stored reply with the target's key
    // and session; the two are then joined.
    host->send_line(accepted());
    requester->send_line(reply);
    RelayConnection::join(requester, host);
}

// Each removal checks pointer identity, so a connection that was replaced never erases its
// successor's entry.
void RelayServer::Impl::forget(RelayConnection& connection) {
    if (!connection.device_id.empty()) {
        const auto found = controls.find(connection.device_id);
        if (found != controls.end() && found->second.get() == &connection) {
            controls.erase(found);
            control_count.store(controls.size());
        }
    }
    if (!connection.session.empty()) {
        const auto found = pending.find(connection.session);
        if (found != pending.end() && found->second.requester.get() == &connection) {
            pending.erase(found);
        }
    }
    // The live accounting is released once, and only after closing: the erase count makes repeat
    // calls no-ops, and opening_counted is cleared after released uses it.
    if (connection.is_closed()) {
        if (live.erase(&connection) > 0) {
            live_count.store(live.size());
            released(connection.address, connection.opening_counted);
            connection.opening_counted = false;
        }
    }
}

// Registration challenges are handed out and used up on the network thread, which owns them.

Json RelayServer::Impl::issue_challenge(const Json& message) {
    const std::string id = text_field(message, field::ID);
    // The id is checked before any table work, so malformed ids cost nothing.
    if (!is_device_id(id)) {
        return refusal(relay_wire::refused::INVALID_DEVICE);
    }
    const auto now = std::chrono::steady_clock::now();
    // Expired entries are swept only when the table is full; if 10000 unexpired ones remain, the
    // answer is SERVER_BUSY.
    if (challenges.size() >= MAX_OUTSTANDING_CHALLENGES) {
        std::erase_if(challenges, [&](const auto& item) { return item.second.expires <= now; });
        if (challenges.size() >= MAX_OUTSTANDING_CHALLENGES) {
            return refusal(relay_wire::refused::SERVER_BUSY);
        }
    }
    std::string challenge = random_token();
    // Bound to the requesting id; take_challenge rejects it for any other id.
    challenges[challenge] = Challenge{id, now + CHALLENGE_LIFETIME};
    return Json{{field::OK, true}, {field::CHALLENGE, std::move(challenge)}};
}

// Single use: the entry is erased whether or not it is valid, so a wrong id or a late use burns
// it. An empty return means no valid challenge.
std::string RelayServer::Impl::take_challenge(const Json& message) {
    const std::string challenge = text_field(message, field::CHALLENGE);
    const auto found = challenges.find(challenge);
    if (challenge.empty() || found == challenges.end()) {
        return {};
    }
    const bool valid = found->second.device_id == text_field(message, field::ID) &&
                       found->second.expires > std::chrono::steady_clock::now();
    challenges.erase(found);
    return valid ? challenge : std::string();
}

}  // namespace ondalume
