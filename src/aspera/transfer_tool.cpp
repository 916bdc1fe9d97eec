/*
 * Picks and runs the external transfer tool for one download. system_name feeds choose_tool, which
 * maps the system's name to a tool under the data directory or to a refusal line.
 * transfer_arguments builds the tool's argument list, and run_transfer_tool starts the tool with
 * it and waits. It then turns the tool's end into a TransferOutcome, printing the captured output
 * only on failure when output is not held back.
 */
#include "aspera/transfer_tool.h"

#include "os/child_process.h"
#include "os/console.h"
#include "os/signals.h"

#include <algorithm>
#include <cerrno>
#include <sys/utsname.h>
#include <system_error>

namespace brenvik::aspera {

std::string system_name() {
    struct utsname names {};
    // A failing uname throws rather than return an empty name, which choose_tool would refuse.
    if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    return names.sysname;
}

ToolChoice choose_tool(const config::Config& config, const std::string& os_name) {
    if (os_name == "Linux") return {config::packaged_file(config, "bin", "ascp-linux"), {}};
    if (os_name == "Darwin") return {config::packaged_file(config, "bin", "ascp-osx"), {}};
    // Names match exactly and by case. The two joined strings put two spaces before the name, e.g.
    // "Operating System not Supported:  FreeBSD".
    if (os_name == "Windows") return {{}, "Windows Operating System not Supported: " + std::string(" ") + os_name};
    return {{}, "Operating System not Supported: " + std::string(" ") + os_name};
}

std::vector<std::string> transfer_arguments(const std::string& output_directory, const std::string& key_file,
                                            const std::string& token, const std::string& source,
                                            std::optional<std::uint64_t> rate) {
    std::vector<std::string> arguments{
        "-v", "-L",  output_directory, "-i",        key_file, "-O",   transfer_port,   "-P", transfer_port,
        "-W", token, "--user",         remote_user, "-p",     source, output_directory};
    if (!rate) return arguments;
    // Rounded down: the tool never goes above the run's share.
    const std::uint64_t kilobits = std::max<std::uint64_t>(*rate / 125, 1);
    // Index 9 is "-W", just after the second port, so "-l" and its value land between the ports
    // and the token.
    const auto after_ports = arguments.begin() + 9;
    arguments.insert(after_ports, {"-l", std::to_string(kilobits)});
    return arguments;
}

TransferOutcome run_transfer_tool(const std::string& tool, const std::vector<std::string>& arguments,
                                  FailureOutput output) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    // Left default when starting throws, so that case prints empty Stdout and Stderr lines.
    os::ChildResult result;
    std::string failure;
    bool ran = false;
    try {
        result = os::run_to_completion(argv);
        if (result.succeeded()) return {true, {}};
        failure = "transfer tool " + tool + " " + os::describe_wait_status(result.wait_status);
        // Set only when the tool started and ended badly; a start failure leaves it false.
        ran = true;
    } catch (const os::SpawnError& e) {
        failure = "transfer tool " + tool + " " + e.what();
    }
    if (output == FailureOutput::held_back) return {false, failure, ran};
    // The description is built from the tool's path and its end only, never from the arguments,
    // so the transfer token can't appear in it.
    os::console::out("Error executing binary: " + failure);
    os::console::out("Stdout: " + result.out);
    os::console::out("Stderr: " + result.err);
    return {false, failure, ran};
}

}  // namespace brenvik::aspera
