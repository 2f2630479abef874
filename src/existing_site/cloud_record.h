#pragma once

// Writes one value of this server into the hospital's cloud record and records the change
// in audit.log.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "firestore/client.h"

namespace zentrix::existing_site {

// The cloud record's fields that this server's values may settle (the properties compared
// with the record). Nothing else is ever written by write_cloud_record_value.
inline constexpr std::array<std::string_view, 6> kCloudRecordFields = {
    "serverIp", "dataLocation", "deployment_mode", "name", "registrationNo", "logoUrl"};

// PATCHes hospital/{hospital_code} with `field` = `new_value` as a string, masked to that one
// field so the rest of the record stays. The audit line (target "firebase", `old_value` →
// `new_value`) is written only after the PATCH succeeded. A hospital code that is not a
// plain document id or a field outside kCloudRecordFields is refused before anything is
// sent. The error is the text shown to the operator.
[[nodiscard]] std::expected<void, std::string> write_cloud_record_value(firestore::FirestoreClient& client,
                                                                        const std::string& hospital_code,
                                                                        std::string_view field,
                                                                        const std::string& new_value,
                                                                        const std::string& old_value,
                                                                        std::string_view source);

}  // namespace zentrix::existing_site
