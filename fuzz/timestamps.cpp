// The time readers of server answers and profiles: any text is a time or
// refused, never a crash, and a time in the four-digit years reads back the
// same once written.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/time.hpp"

namespace {

using namespace std::chrono;

bool writable(util::SystemTime time) {
    return time >= sys_days(year(1) / January / 1) && time < sys_days(year(10000) / January / 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto time = util::parse_rfc3339(text); time && writable(*time)) {
        if (util::parse_rfc3339(util::to_rfc3339(*time)) != time) std::abort();
        if (util::parse_rfc3339(util::to_rfc3339(*time, "Z")) != time) std::abort();
    }
    (void)util::parse_rfc3339_nanos(text);
    if (const auto time = util::parse_http_date(text)) (void)util::unix_seconds(*time);
    return 0;
}
