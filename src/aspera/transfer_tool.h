#pragma once

#include "config/config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::aspera {

// The fixed values of every transfer.
inline constexpr const char* transfer_port = "33001";
inline constexpr const char* remote_user = "varnstow";
inline constexpr const char* key_file_name = "asperaweb_id_dsa.openssh";

// The running system's name as uname(2) reports it: "Linux", "Darwin", ...
std::string system_name();

// The transfer tool for an operating system: "Linux" gets bin/ascp-linux and "Darwin"
// bin/ascp-osx of the data directory; any other name gets no tool and the line to print instead,
// "Windows Operating System not Supported:  Windows" or "Operating System not Supported:  <name>".
struct ToolChoice {
    std::string tool;     // empty when refused
    std::string refusal;  // empty when a tool was chosen
};
ToolChoice choose_tool(const config::Config& config, const std::string& os_name);

// The tool's sixteen arguments (after its own name), in their order, each passed unchanged:
// -v -L <dir> -i <key file> -O 33001 -P 33001 -W <token> --user varnstow -p <source> <dir>.
// With `rate` (bytes a second, under --limit_rate), "-l <rate in kilobits a second>" follows the
// ports: the tool's own target rate, whose unit is 1000 bits a second, rounded down but at least 1.
std::vector<std::string> transfer_arguments(const std::string& output_directory, const std::string& key_file,
                                            const std::string& token, const std::string& source,
                                            std::optional<std::uint64_t> rate = std::nullopt);

// What became of one transfer.
struct TransferOutcome {
    bool transferred = false;
    std::string failure;  // one line saying why not; never holds an argument, so never the token
    bool ran = false;     // the tool ran and failed (a run that may go better another time)
};

// Whether a failed run's output is shown.
enum class FailureOutput { shown, held_back };

// Runs `tool` with `arguments` (no shell) and waits for it. Its output is captured and shown only
// if it can't be started or exits with anything but 0, as three console messages:
//   "Error executing binary: <failure>", "Stdout: <captured>", "Stderr: <captured>".
// With FailureOutput::held_back nothing is shown (a run that will be tried again).
// Throws only for problems of our own (no pipes, an argument holding a NUL).
TransferOutcome run_transfer_tool(const std::string& tool, const std::vector<std::string>& arguments,
                                  FailureOutput output = FailureOutput::shown);

}  // namespace brenvik::aspera
