#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::config {

// A kind of number a setting takes and the bounds it must lie in: a whole number (T = long) or
// one with decimals (T = double). The command line's numeric options and the configuration's keys
// read their numbers by these, so each bound is written once.
template <typename T>
struct Bounded {
    T least;
    T most = std::numeric_limits<T>::max();  // the greatest: no bound above
    const char* unit = "";                   // what is counted, said after "number": "of seconds"

    bool admits(T value) const { return value >= least && value <= most; }  // false for NaN

    // "0 to 100": the bounds as the help text gives them.
    std::string bounds() const;

    // What fits, as an error says it: "a whole number from 0 to 100", "a number of seconds from 0
    // to 3600", "a whole number of seconds above 0", "a whole number of bytes a second, 0 or more".
    std::string words() const;
};

using Whole = Bounded<long>;
using Decimal = Bounded<double>;

extern template struct Bounded<long>;
extern template struct Bounded<double>;

// The bounds that an option and a configuration key share (--retries and http/retries, ...).
inline constexpr Whole retry_count{0, 100};
inline constexpr Whole connection_count{1, 16};
inline constexpr Whole bulk_size{0, 1000};  // drs/bulk-size

// A setting that takes one of a few words, each standing for a value of E.
template <typename E>
struct Choice {
    const char* word;
    E value;
};

// `text` as one of `choices`; nothing when it is none of them.
template <typename E, std::size_t N>
std::optional<E> read_choice(std::string_view text, const Choice<E> (&choices)[N]) {
    for (const Choice<E>& choice : choices) {
        if (text == choice.word) return choice.value;
    }
    return std::nullopt;
}

// "portal or ga4gh": the words of `choices`, as an error lists them.
template <typename E, std::size_t N>
std::string choice_words(const Choice<E> (&choices)[N]) {
    std::string words;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) words += i + 1 == N ? " or " : ", ";
        words += choices[i].word;
    }
    return words;
}

// `text` as a whole number within `kind`: decimal digits alone, no sign, no space; nothing when
// it is not one.
std::optional<long> read_whole(std::string_view text, const Whole& kind);

// `text` as a rate in bytes a second (--limit_rate, http/limit-rate): digits, then at most one of
// k, M or G (either case) for 1024, 1024^2, 1024^3; from 1 to the greatest long, which the shared
// budget counts in. Nothing when it is not one: 0, a sign, a decimal point, another suffix, too large.
std::optional<long> read_rate(std::string_view text);

// What read_rate takes, as an error says it.
inline constexpr const char* rate_words =
    "a whole number of bytes a second from 1 to 9223372036854775807, with an optional k, M or G suffix "
    "(powers of 1024)";

}  // namespace brenvik::config
