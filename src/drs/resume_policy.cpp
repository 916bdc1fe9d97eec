#include "drs/resume_policy.h"

#include "drs/if_range.h"

namespace brenvik::drs {

namespace {

Verdict resumed(RangeSet kept) { return Verdict{Verdict::Kind::resume, std::move(kept)}; }

Verdict in_order(const RangeSet& held, const std::string& validator, std::optional<std::uint64_t> total) {
    const std::uint64_t prefix = held.prefix_end();
    // All of the file can't be told from one of another version unless the server can be asked
    // for that version.
    const bool all_of_it = total && prefix == *total && if_range(validator);
    if (prefix == 0 || (total && prefix >= *total && !all_of_it)) return Verdict{Verdict::Kind::remove, {}};
    RangeSet kept;
    kept.add({0, prefix});
    return resumed(std::move(kept));
}

Verdict in_ranges(const PartMark& mark, const RangeSet& held, std::uint64_t size, std::uint64_t total) {
    // A file longer than its total holds bytes that are not the file's.
    const bool fits = mark.segmented_total ? *mark.segmented_total == total && size <= total : size < total;
    if (!fits) return Verdict{Verdict::Kind::remove, {}};
    // With every range complete nothing would be asked of the server, which alone can say the object
    // is still that version: its last byte is asked for again, with the version.
    if (total > 0 && held.covered() == total) return resumed(held.below(total - 1));
    return resumed(held);
}

}  // namespace

Verdict judge_leftover(const PartMark& mark, std::uint64_t size, std::optional<std::uint64_t> total, Resume how) {
    RangeSet held = mark.segmented_total ? mark.done.below(size) : RangeSet{};
    if (!mark.segmented_total) held.add({0, size});
    if (held.empty() || mark.validator.empty()) return Verdict{Verdict::Kind::leave, {}};
    return how == Resume::in_order ? in_order(held, mark.validator, total)
                                   : in_ranges(mark, held, size, total.value_or(0));
}

}  // namespace brenvik::drs
