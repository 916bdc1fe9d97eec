/*
 * Implements the text side of Bounded and reads numbers from text. to_chars writes bounds in their
 * shortest form, words builds the phrase an error uses, read_whole reads digits-only whole numbers
 * and read_rate reads byte rates with a binary suffix. read_rate strips the suffix, hands the
 * digits to read_whole with a lower bound of 1, then checks that the multiplication stays within
 * long.
 */
#include "config/number.h"

#include <charconv>

namespace brenvik::config {

namespace {

// The shortest text that reads back as `value`: "3600", not "3600.000000".
template <typename T>
std::string number_text(T value) {
    // 32 characters is more than the shortest form of any long or double needs.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

template <typename T>
std::string Bounded<T>::bounds() const {
    return number_text(least) + " to " + number_text(most);
}

template <typename T>
std::string Bounded<T>::words() const {
    std::string text = std::numeric_limits<T>::is_integer ? "a whole number" : "a number";
    // The default unit "" adds nothing: "a whole number from 0 to 100".
    if (*unit != '\0') text.append(" ").append(unit);
    // A `most` at the type's maximum means no upper bound, so no range is quoted.
    if (most != std::numeric_limits<T>::max()) return text + " from " + bounds();
    // Unbounded above, a whole number from 1 on is "above 0".
    return least == 0 ? text + ", 0 or more" : text + " above " + number_text(least - 1);
}

// Bounded's out-of-line members are compiled here for long and double only.
template struct Bounded<long>;
template struct Bounded<double>;

std::optional<long> read_whole(std::string_view text, const Whole& kind) {
    // Unsigned, so that a sign is refused: "-0" is not a count.
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "3x" or "1.5"; a value too large for unsigned
    // long comes back as an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Compared as unsigned before the cast: "18446744073709551615" fits unsigned long but would
    // turn negative as a long.
    if (value > static_cast<unsigned long>(kind.most) || !kind.admits(static_cast<long>(value))) return std::nullopt;
    return static_cast<long>(value);
}

std::optional<long> read_rate(std::string_view text) {
    long factor = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k':
        case 'K': factor = 1L << 10; break;
        case 'm':
        case 'M': factor = 1L << 20; break;
        case 'g':
        case 'G': factor = 1L << 30; break;
        default: break;
        }
    }
    // The suffix goes only when it was recognized; "1T" keeps its 'T', which read_whole refuses.
    if (factor != 1) text.remove_suffix(1);
    constexpr Whole rate{1};
    const auto value = read_whole(text, rate);
    // LONG_MAX / 2^30 is 8589934591, so "8589934591G" passes and "8589934592G" is refused.
    if (!value || *value > std::numeric_limits<long>::max() / factor) return std::nullopt;
    return *value * factor;
}

}  // namespace brenvik::config
