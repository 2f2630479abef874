#pragma once

// What identifies this machine for the credentials key: a stable machine id, the
// hardware address of the first network adapter with a real one, and the name of
// the operating system that goes into the fingerprint.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::os {

// The word the fingerprint carries for this platform.
inline constexpr std::string_view kOsName = "Linux";
// The platform's name as reports to the page carry it.
inline constexpr std::string_view kPlatformName = "linux";
// What separates the paths of a list such as PATH or COMPOSE_FILE.
inline constexpr char kPathListSeparator = ':';
// The processor architecture this program was built for.
#if defined(__x86_64__)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchName = "aarch64";
#else
#error "unknown processor architecture"
#endif

inline constexpr std::string_view kMachineIdFile = "/etc/machine-id";
inline constexpr std::string_view kNetClassDir = "/sys/class/net";

using MacAddress = std::array<std::uint8_t, 6>;

// The machine id (the first word of the file). Failures are InvalidConfig:
// "Failed to read the machine id: {}" when the file cannot be read,
// "Could not find the machine id in {file}" when it holds no word.
[[nodiscard]] Result<std::string> read_machine_id(const std::filesystem::path& file = kMachineIdFile);

// The address of the first adapter, in ifindex order, whose six-byte address is not
// all zeros. Failures are InvalidConfig: "Failed to get MAC address: {}" when the
// adapters cannot be listed, "No MAC address found" when none has an address.
[[nodiscard]] Result<MacAddress> first_mac_address(const std::filesystem::path& net_dir = kNetClassDir);

// This machine's network name (the computer name), or the empty text when it has none.
[[nodiscard]] std::string host_name();

}  // namespace zentrix::os
