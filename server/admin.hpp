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
int admin_list_devices(const AdminContext& context);
int admin_show_log(const AdminContext& context, std::size_t limit);
int admin_reset_device(const AdminContext& context, const std::string& id);

// Seconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC".
std::string format_utc(std::int64_t seconds);

}  // namespace ondalume
