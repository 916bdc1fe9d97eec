/*
 * Checks the order in which pick_password takes a password, how it refuses, and how
 * take_password_places clears the environment. A Prompt object is passed as `ask`: it records each
 * prompt it is given and answers with a fixed line, with end of input, or by throwing
 * TerminalError. The table-driven cases build Options with for_user and PasswordPlaces directly,
 * so only the last test touches the real environment.
 */
#include "cli/password_source.h"

#include "cli/usage_error.h"
#include "os/secret_prompt.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brenvik::cli {
namespace {

// What the prompt was asked and what it answers: a line, end of input, or a terminal failure.
struct Prompt {
    enum class Says { line, end_of_input, broken } says = Says::line;
    std::string line;
    std::vector<std::string> asked;

    // The lambda captures this, so the Prompt must outlive every call; asked gains one entry per
    // call, whatever the answer.
    AskSecret ask() {
        return [this](const std::string& prompt) -> std::optional<std::string> {
            asked.push_back(prompt);
            // This text is what the "terminal can't be used" case expects after the refusal's
            // prefix.
            if (says == Says::broken) throw os::TerminalError("/dev/tty: can't be opened: No such device or address");
            if (says == Says::end_of_input) return std::nullopt;
            return line;
        };
    }
};

Options for_user(const std::string& user_name, std::optional<std::string> password = std::nullopt) {
    Options options;
    options.user_name = user_name;
    options.password = std::move(password);
    return options;
}

TEST(PasswordSource, TheCommandLineWinsThenTheVariableThenThePrompt) {
    struct Case {
        const char* what;
        std::optional<std::string> given, variable;
        bool terminal;
        std::string password;
        bool asks;
    };
    // An empty --password is returned as given, and asks is true only where neither --password nor
    // the variable holds a value.
    const Case cases[] = {
        {"--password over everything", "from-argv", "from-env", true, "from-argv", false},
        {"--password, even empty", "", "from-env", true, "", false},
        {"--password over an empty variable", "from-argv", "", false, "from-argv", false},
        {"the variable over the terminal", std::nullopt, "from-env", true, "from-env", false},
        {"the variable without a terminal", std::nullopt, "from-env", false, "from-env", false},
        {"the terminal last", std::nullopt, std::nullopt, true, "typed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a fresh prompt that answers "typed", so only the terminal case may
        // return it, and asked shows whether ask was called at all.
        Prompt prompt{Prompt::Says::line, "typed", {}};
        // The braces fill PasswordPlaces in member order: variable, then terminal.
        EXPECT_EQ(pick_password(for_user("alice", c.given), {c.variable, c.terminal}, prompt.ask()), c.password);
        EXPECT_EQ(prompt.asked, c.asks ? std::vector<std::string>{"Password for alice: "} : std::vector<std::string>{});
    }
}

TEST(PasswordSource, NoUsablePasswordIsAUsageErrorNamingTheOptionWithAHint) {
    struct Case {
        const char* what;
        std::optional<std::string> variable;
        bool terminal;
        Prompt::Says says;
        std::string message;
    };
    const Case cases[] = {
        {"empty variable", "", true, Prompt::Says::line,
         "argument --password: not given, and BRENVIK_PASSWORD is empty"},
        {"end of input", std::nullopt, true, Prompt::Says::end_of_input,
         "argument --password: not given, and the input ended before a password was typed"},
        {"terminal can't be used", std::nullopt, true, Prompt::Says::broken,
         "argument --password: not given, and the terminal can't be asked: /dev/tty: can't be opened: No such device "
         "or address"},
        {"nowhere", std::nullopt, false, Prompt::Says::line, "the following arguments are required: --password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prompt prompt{c.says, "typed", {}};
        try {
            (void)pick_password(for_user("alice"), {c.variable, c.terminal}, prompt.ask());
            // Reached only when nothing was thrown; an exception other than UsageError escapes the
            // loop and fails the test.
            ADD_FAILURE() << "no error";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.hint(), password_hint());
            // The hint must name the variable, so each refusal points to the other place a
            // password can come from.
            EXPECT_NE(e.hint().find("BRENVIK_PASSWORD"), std::string::npos);
        }
    }
}

TEST(PasswordSource, TheUserNameInThePromptIsShownNotObeyed) {
    Prompt prompt;
    (void)pick_password(for_user("al\x1b]0;x\x07ice"), {std::nullopt, true}, prompt.ask());
    // Control bytes in the name come out as backslash-x escapes, so the prompt carries them as
    // plain text.
    EXPECT_EQ(prompt.asked, std::vector<std::string>{"Password for al\\x1b]0;x\\x07ice: "});
}

TEST(PasswordSource, TheVariableLeavesTheEnvironmentAndItsTextIsOverwritten) {
    ::setenv(password_variable, "s3cret", 1);
    // Kept so the old storage can still be read after the variable is removed.
    const char* text = std::getenv(password_variable);
    const PasswordPlaces places = take_password_places();
    EXPECT_EQ(places.variable, "s3cret");
    EXPECT_EQ(std::getenv(password_variable), nullptr);
    EXPECT_EQ(std::string(text), "******");  // glibc keeps the storage of a variable that setenv made
    EXPECT_EQ(places.elsewhere(), PasswordElsewhere::yes);

    // A second call finds nothing, because the first one unset the variable.
    const PasswordPlaces none = take_password_places();
    EXPECT_FALSE(none.variable.has_value());
    ::setenv(password_variable, "", 1);
    // This call unsets the variable again, so the test ends with it absent from the environment.
    EXPECT_EQ(take_password_places().variable, "");  // set but empty: refused later, not ignored
}

}  // namespace
}  // namespace brenvik::cli
