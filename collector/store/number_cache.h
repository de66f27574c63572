// Numbers that rows of the SQLite store were given for their texts (a
// text's, a station's), kept in memory so that most reports look nothing
// up. A number given inside a transaction that is then rolled back is
// forgotten with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class NumberCache {
public:
    // Bounded, as senders choose the texts: when full, it starts again.
    static constexpr size_t kMaxKept = 262144;

    // The number of text, or -1.
    int64_t Find(std::string_view text) const;
    // A number just stored, in the transaction under way.
    void Add(std::string_view text, int64_t number);
    // The transaction under way ends.
    void Commit();
    void Rollback();

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> numbers_;
    std::vector<std::string> uncommitted_;  // added in the transaction under way
};
