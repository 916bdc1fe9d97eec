// The Debian package, as a user gets it: built once by CPack from this build (and reused while it
// is newer than the program), unpacked with dpkg-deb into a throw-away root, and the unpacked
// program run against the test portal, so the installed layout is what is tested.

#include "checks.h"
#include "site.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

// One fixed directory shared by every test and every run, which is why building in it is locked.
const fs::path package_dir = BRENVIK_PACKAGE_DIR;

// Strips only trailing newlines and spaces, so dpkg's "amd64\n" becomes "amd64".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One test at a time builds; the others wait and reuse what it built.
class DirectoryLock {
public:
    // O_CREAT lets whichever test comes first create the lock file. flock with LOCK_EX blocks
    // until no other holder remains, and the lock lasts as long as this object keeps the
    // descriptor open.
    explicit DirectoryLock(const fs::path& dir)
        : fd_(::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        // `!fd_` covers a failed open, before flock is tried.
        if (!fd_ || ::flock(fd_.get(), LOCK_EX) != 0)
            throw std::runtime_error((dir / ".lock").string() + ": cannot lock");
    }

private:
    os::Fd fd_;
};

// The package built from this build: "<dir>/brenvik-cli_<version>_<arch>.deb".
fs::path package() {
    // The directory must exist before the lock, because the lock file lives inside it.
    fs::create_directories(package_dir);
    // The lock covers both the freshness check and the build, so a waiting test sees either a
    // finished package or none.
    const DirectoryLock lock(package_dir);
    // The architecture is part of the package file name looked for below.
    const std::string arch = trimmed(run("/usr/bin/dpkg", {"--print-architecture"}).out);
    const fs::path deb = package_dir / ("brenvik-cli_" BRENVIK_VERSION "_" + arch + ".deb");
    // The newest modification time among the two programs and the packaged source files; any of
    // them being newer than the package forces a rebuild.
    const auto newest_input =
        std::max({fs::last_write_time(BRENVIK_CLI_PATH), fs::last_write_time(BRENVIK_CHECK_PATH),
                  fs::last_write_time(BRENVIK_SOURCE_DIR "/doc/brenvik-cli-check.1"),
                  fs::last_write_time(BRENVIK_SOURCE_DIR "/packaging/brenvik-cli.bash-completion"),
                  fs::last_write_time(BRENVIK_SOURCE_DIR "/packaging/copyright"),
                  fs::last_write_time(BRENVIK_SOURCE_DIR "/doc/examples/slurm-array.sbatch"),
                  fs::last_write_time(BRENVIK_SOURCE_DIR "/doc/examples/k8s-indexed-job.yaml")});
    // Reused only when strictly newer than every input; an equal time rebuilds.
    if (fs::exists(deb) && fs::last_write_time(deb) > newest_input) return deb;
    // `-B` puts CPack's output in the locked directory, and the run is allowed 300s.
    const Result r =
        run(BRENVIK_CPACK_COMMAND, {"-G", "DEB", "--config", BRENVIK_CPACK_CONFIG, "-B", package_dir.string()},
            RunOptions{{}, 300s, {}});
    // A successful exit is not enough: the file must also exist under the expected name, so a
    // differently named package fails here.
    if (r.status != 0 || !fs::exists(deb)) throw std::runtime_error("cpack failed:\n" + r.out + r.err);
    return deb;
}

// Owns the temporary root, so the unpacked tree lives exactly as long as this object.
struct Unpacked {
    portal::TempDir root{"brenvik-deb-"};
    fs::path usr() const { return root.path() / "usr"; }
};

Unpacked unpack(const fs::path& deb) {
    Unpacked unpacked;
    // `dpkg-deb -x` only extracts the files; nothing is installed system-wide and no maintainer
    // scripts run.
    const Result r = run("/usr/bin/dpkg-deb", {"-x", deb.string(), unpacked.root.path().string()});
    if (r.status != 0) throw std::runtime_error("dpkg-deb -x failed: " + r.err);
    return unpacked;
}

TEST(Package, TheDebInstallsTheProgramTheDataDirectoryManPageCompletionAndCopyright) {
    const fs::path deb = package();
    // `dpkg-deb -f` prints one control field of the package.
    const auto field = [&deb](const std::string& name) {
        return trimmed(run("/usr/bin/dpkg-deb", {"-f", deb.string(), name}).out);
    };
    EXPECT_EQ(field("Package"), "brenvik-cli");
    EXPECT_EQ(field("Version"), BRENVIK_VERSION);
    EXPECT_TRUE(contains(field("Depends"), "libcurl4")) << "computed from the program's libraries";
    EXPECT_TRUE(contains(field("Depends"), "libc6"));

    const Unpacked unpacked = unpack(deb);
    const fs::path usr = unpacked.usr();
    // Masks the permissions to the others-execute bit, so the test passes whatever the other bits
    // are.
    EXPECT_EQ(fs::status(usr / "bin/brenvik-cli").permissions() & fs::perms::others_exec, fs::perms::others_exec);
    EXPECT_TRUE(fs::is_regular_file(usr / "share/brenvik-cli/config/config.yaml"));
    EXPECT_TRUE(fs::is_directory(usr / "share/brenvik-cli/etc"));
    EXPECT_TRUE(fs::is_directory(usr / "share/brenvik-cli/bin"));
    EXPECT_TRUE(fs::is_regular_file(usr / "share/man/man1/brenvik-cli.1.gz"));
    EXPECT_EQ(fs::status(usr / "bin/brenvik-cli-check").permissions() & fs::perms::others_exec,
              fs::perms::others_exec);
    EXPECT_TRUE(fs::is_regular_file(usr / "share/man/man1/brenvik-cli-check.1.gz"));
    // The completion script must be installed byte for byte as it is in the source tree.
    EXPECT_EQ(read_file(usr / "share/bash-completion/completions/brenvik-cli"),
              read_file(BRENVIK_SOURCE_DIR "/packaging/brenvik-cli.bash-completion"));
    const std::string copyright = read_file(usr / "share/doc/brenvik-cli/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    EXPECT_TRUE(contains(copyright, "\nLicense: Apache-2.0\n"));
    EXPECT_TRUE(contains(copyright, "/usr/share/common-licenses/Apache-2.0"));
    for (const char* example : {"slurm-array.sbatch", "k8s-indexed-job.yaml"}) {
        EXPECT_EQ(read_file(usr / "share/doc/brenvik-cli/examples" / example),
                  read_file(fs::path(BRENVIK_SOURCE_DIR "/doc/examples") / example));
    }
}

TEST(Package, TheUnpackedProgramFindsItsDataDirectoryAndDownloadsEndToEnd) {
    const Unpacked unpacked = unpack(package());
    Site site;
    const auto files = site.add_texts(3);
    // The unpacked data directory gets this portal's addresses; nothing else of it changes.
    const fs::path config = unpacked.usr() / "share/brenvik-cli/config/config.yaml";
    // Replaces the packaged configuration in the unpacked tree only, so the unpacked program talks
    // to this test's portal.
    std::ofstream(config, std::ios::trunc) << portal::client_config_yaml(site.portal);

    const fs::path program = unpacked.usr() / "bin/brenvik-cli";
    const Result version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // The version line must be followed directly by the libcurl line.
    EXPECT_TRUE(contains(version.out, "brenvik-cli " BRENVIK_VERSION "\nlibcurl/"));
    const Result check_version = run(unpacked.usr() / "bin/brenvik-cli-check", {"--version"});
    EXPECT_EQ(check_version.status, 0) << check_version.err;
    EXPECT_EQ(check_version.out, "brenvik-cli-check " BRENVIK_VERSION "\n");

    std::vector<std::string> args = site.args(site.manifest(files), {"--checksum"});
    // With these two arguments gone, the password reaches the program only through
    // BRENVIK_PASSWORD below.
    args.erase(args.begin() + 2, args.begin() + 4);  // --password and its value
    RunOptions options;
    // Runs in the install's work directory; site.local() resolves the downloaded files there
    // afterwards.
    options.cwd = site.install.work_dir();
    options.env = {"BRENVIK_PASSWORD=" + site.portal.user().password};
    const Result r = run(program, args, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Exactly one success line per file, so a file checked twice or missed both fail.
    EXPECT_EQ(occurrences(r.out, "Checksum Validation: Successful"), files.size());
    for (const auto& file : files) EXPECT_EQ(read_file(site.local(file)), "content of " + file.id + "\n");
}

}  // namespace
}  // namespace brenvik::e2e
