#pragma once
// The administrator's commands of ondalume-relay. Each works on the database file directly, so
// it may run while the server is serving (SQLite's locking keeps both consistent). Output is
// for a person at a terminal; what must be handed to someone else (a provisional password, an
// MFA secret, an enrollment code) is printed exactly once and never stored in the clear.
//
// Every function returns the process exit status: 0 on success, 1 with a message on err.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "server/clock.hpp"

namespace ondalume {

struct AdminContext {
    std::filesystem::path db_path;
    const RelayClock& clock;
    std::ostream& out;
    std::ostream& err;
};

int admin_add_technician(const AdminContext& context, const std::string& username,
                         const std::string& display_name, bool mfa);
int admin_reset_password(const AdminContext& context, const std::string& username, bool new_mfa);
int admin_list_technicians(const AdminContext& context);
// Ends every sign-in of a technician now.
int admin_revoke_tokens(const AdminContext& context, const std::string& username);
// Disables (and ends every sign-in of) or enables a technician.
int admin_set_technician_disabled(const AdminContext& context, const std::string& username,
                                  bool disabled);
int admin_make_enrollment_code(const AdminContext& context, std::int64_t valid_hours);
// Removes a technician with every sign-in; the access log keeps what was done.
int admin_delete_technician(const AdminContext& context, const std::string& username);
// Lists the enrollment codes (newest first) by reference, with their state.
int admin_list_enrollment_codes(const AdminContext& context);
// Makes the unused code named by a reference (or the start of one) expire now.
int admin_revoke_enrollment_code(const AdminContext& context, const std::string& reference);
int admin_list_devices(const AdminContext& context);
// Forgets a computer: its token stops working and its ID must register anew.
int admin_remove_device(const AdminContext& context, const std::string& id);

struct LogQuery {
    std::string since;  // "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (UTC), or "12h" / "7d" ago
    std::string until;  // the same forms; entries before it
    std::string technician;
    std::string device_id;
    std::string session;
    std::size_t limit = 50;
    bool json = false;  // one JSON object per line, every non-ASCII character escaped
};
int admin_show_log(const AdminContext& context, const LogQuery& query);
int admin_reset_device(const AdminContext& context, const std::string& id);
// A consistent copy of the database, taken while the server runs, into a new file.
int admin_backup(const AdminContext& context, const std::filesystem::path& to);
// Turns the relay-wide MFA policy on or off in the configuration file (rewritten in one step,
// other keys kept). Turning it on ends the sign-ins of technicians without MFA and names them.
// A running server applies it on SIGHUP.
int admin_require_mfa(const AdminContext& context, const std::filesystem::path& config_file,
                      bool required);

// A time filter of show-log as seconds since the epoch; throws std::runtime_error with a
// Portuguese message for anything else.
std::int64_t parse_log_time(const std::string& text, std::int64_t now);

// Seconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC".
std::string format_utc(std::int64_t seconds);

}  // namespace ondalume
