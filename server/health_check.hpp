#pragma once
// `ondalume-relay check --config FILE`: the health check a service manager or an operator runs.
// It reads the configuration, loads the certificate and key as the server would (and tells how
// long the certificate stays valid), opens the database, and asks the running server on its own
// port for a "health" answer over TLS. One line per step on `out`; a failed step on `err`. The
// database is only read (opened read-only), so the check may run as any user that can read it.

#include <filesystem>
#include <ostream>

namespace ondalume {

// Days of certificate validity below which the check warns (it still passes).
inline constexpr int CERTIFICATE_WARNING_DAYS = 14;

// 0 when every step passed, 1 otherwise. offline: only the configuration and the certificate
// and key (what must hold before the service is started; the database is not touched).
int check_relay_service(const std::filesystem::path& config_file, bool offline,
                        std::ostream& out, std::ostream& err);

}  // namespace ondalume
