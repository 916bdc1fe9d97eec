#pragma once

#include <utility>

namespace brenvik::cli::testing {

// Rows of --help: each option as the help table shows it, and its help text. The
// unit test of the text and the end-to-end test of the program's --help both look for them.
inline constexpr std::pair<const char*, const char*> help_rows[] = {
    {"-h, --help", "show this help message and exit"},
    {"--user_name USER_NAME", "Specify the Brenvik User Name"},
    {"--password PASSWORD", "Specify the Brenvik User Password"},
    {"--manifest MANIFEST", "Specify the file to download"},
    {"--output_directory OUTPUT_DIRECTORY", "Specify the output directory"},
    {"--download_type DOWNLOAD_TYPE", "Specify the download type: drs or aspera"},
    {"--processes PROCESSES", "Specify the number of processes to use for multiprocessing"},
    {"--checksum", "Flag to include checksum validation"},
    {"--verify_size", "Fail a DRS file whose body does not have exactly the size its DRS record gives"},
    {"--limit_rate LIMIT_RATE",
     "Keep the whole run's downloads, all processes and connections together, at or below this many bytes a "
     "second, with k, M or G for KiB, MiB or GiB; default http/limit-rate, else no limit"},
};

}  // namespace brenvik::cli::testing
