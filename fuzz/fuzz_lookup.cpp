// lookup_by_name on fuzzed tables and names, and the two library wrappers on
// their tables, against a reference search: the first row whose name equals
// the name when only ASCII letters are folded; -1 when none does, and for a
// null name or table.
#include "fuzz_input.h"
#include "vesk/log.h"
#include "vesk/nameval.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

int reference(const std::vector<std::string> &names, const std::vector<int32_t> &vals,
              const std::string &name) {
    for (size_t i = 0; i < names.size(); i++) {
        if (same_name(names[i], name)) return vals[i];
    }
    return -1;
}

// Flips the case of the letters the mask picks, so that equal names in
// other cases come up often.
std::string recase(std::string s, uint32_t mask) {
    for (size_t i = 0; i < s.size(); i++) {
        if ((mask >> (i % 32) & 1) == 0) continue;
        const char c = s[i];
        if (c >= 'a' && c <= 'z') s[i] = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

void check(const char *what, int want, int got) {
    if (want == got) return;
    fprintf(stderr, "%s: want %d, got %d\n", what, want, got);
    abort();
}

const std::vector<std::string> level_names = {"unknown", "debug2",  "debug", "metric",
                                              "info",    "warning", "error", "NULL"};
const std::vector<std::string> sub_names = {"syslog", "client", "conf",    "io",    "dnss",
                                            "mod",    "server", "ssl",     "wifi",  "gateway",
                                            "proxy",  "cli",    "app",     "logger", "ota",
                                            "NULL"};

std::vector<int32_t> counting(size_t n) {
    std::vector<int32_t> v;
    for (size_t i = 0; i < n; i++) v.push_back(static_cast<int32_t>(i));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in = {data, size, 0};
    const size_t rows = next_byte(in) % 12;
    std::vector<std::string> names;
    std::vector<int32_t> vals;
    for (size_t i = 0; i < rows; i++) {
        names.push_back(next_text(in, next_byte(in) % 8));
        vals.push_back(static_cast<int32_t>(next_u32(in)));
    }
    const uint8_t how = next_byte(in);
    const uint32_t mask = next_u32(in);
    // The name: a row's name recased, a known level or subsystem name
    // recased, or fuzzed text.
    std::string name;
    if (how % 3 == 0 && rows != 0) {
        name = recase(names[how / 3 % rows], mask);
    } else if (how % 3 == 1) {
        const std::vector<std::string> &known = how & 4 ? level_names : sub_names;
        name = recase(known[how / 8 % known.size()], mask);
    } else {
        name = next_text(in, next_byte(in) % 10);
    }
    if (how >= 0xF0) name += next_text(in, 1);  // one byte too many
    // A careless caller: 0 (past the input's end too) passes both.
    const uint8_t careless = next_byte(in);
    const bool null_name = careless == 1 || careless == 3;
    const bool null_table = careless == 2 || careless == 3;

    std::vector<name_val> table;
    for (size_t i = 0; i < rows; i++) table.push_back({names[i].c_str(), vals[i]});
    table.push_back({nullptr, static_cast<int32_t>(mask)});
    const char *arg = null_name ? nullptr : name.c_str();
    const bool none = null_name || null_table;
    check("lookup_by_name", none ? -1 : reference(names, vals, name),
          lookup_by_name(null_table ? nullptr : table.data(), arg));
    check("log_get_level_val", null_name ? -1 : reference(level_names, counting(level_names.size()), name),
          log_get_level_val(arg));
    check("log_get_subsystem_val", null_name ? -1 : reference(sub_names, counting(sub_names.size()), name),
          log_get_subsystem_val(arg));
    return 0;
}
