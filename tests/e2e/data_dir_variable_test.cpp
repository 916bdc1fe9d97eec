// BRENVIK_DATA_DIR: the data directory (configuration, key file, tools) named by the environment
// instead of the one beside the executable; a set but unusable one stops the run at start-up.

#include "site.h"

#include <gtest/gtest.h>

namespace brenvik::e2e {
namespace {

RunOptions with_env(std::vector<std::string> env) {
    RunOptions options;
    options.env = std::move(env);
    return options;
}

TEST(DataDirVariable, TheNamedDirectoryIsUsedInsteadOfTheOneBesideTheProgram) {
    Site site;
    const auto file = site.add_text("a");
    const fs::path manifest = site.manifest({file});
    // The user's own data directory: the installation's configuration moved there, the one beside
    // the program broken.
    const fs::path mine = site.install.root() / "my data";
    fs::create_directories(mine / "config");
    fs::copy(site.install.data_dir() / "certs", mine / "certs");
    fs::copy_file(site.install.config_file(), mine / "config" / "config.yaml");
    site.install.write_config("not: [valid\n");

    const Result broken = site.run(manifest);
    EXPECT_EQ(broken.status, 1) << "the configuration beside the program is broken";
    const Result r = site.install.run(site.args(manifest), with_env({"BRENVIK_DATA_DIR=" + mine.string()}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(site.local(file)), "content of a\n");
}

TEST(DataDirVariable, ASetButUnusableDirectoryStopsTheRunNamingTheVariable) {
    Site site;
    const fs::path manifest = site.manifest({site.add_text("a")});
    const fs::path missing = site.install.root() / "missing";
    const std::pair<std::string, std::string> cases[] = {
        {"", "brenvik-cli: error: BRENVIK_DATA_DIR is set but empty"},
        {missing.string(), "brenvik-cli: error: BRENVIK_DATA_DIR: " + missing.string() + ": No such file or directory"},
        {site.install.config_file().string(),
         "brenvik-cli: error: BRENVIK_DATA_DIR: " + site.install.config_file().string() + ": not a directory"},
    };
    for (const auto& [value, message] : cases) {
        SCOPED_TRACE(value);
        const Result r = site.install.run(site.args(manifest), with_env({"BRENVIK_DATA_DIR=" + value}));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, message + "\n"));
        EXPECT_TRUE(lacks(r.out, "Starting the Download Process"));
    }
    EXPECT_EQ(site.portal.count(), 0u) << "a request was sent";
}

}  // namespace
}  // namespace brenvik::e2e
