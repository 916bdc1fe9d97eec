#pragma once

#include <string>

namespace brenvik::util {

// The checksum result texts shown on a report's validation line.
namespace checksum_result {
inline constexpr const char* not_performed = "Not Performed";
inline constexpr const char* successful = "Successful";
inline constexpr const char* drs_mismatch = "Error Checksum Mismatch";
inline constexpr const char* aspera_mismatch = "Error Mismatch Checksum.";
}  // namespace checksum_result

// Prints one row's five-line download report (a rule of 58 "=", "File Name: ", "UUID: ",
// "Checksum Validation: ", the rule again) as a single console message. The name and the identifier
// are shown on one line each, whatever they hold.
void print_download_details(const std::string& file_name, const std::string& uuid, const std::string& checksum_check);

}  // namespace brenvik::util
