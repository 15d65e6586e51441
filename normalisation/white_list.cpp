#include "normalisation/white_list.hpp"

#include "core/kept_objects.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

namespace {

constexpr size_t wl_max_length = 750;

// Every expression covers the whole trimmed value and is matched case-insensitively.
//
// Two of them are written in a form that cannot backtrack badly. As first drafted, the telephone
// field ("\d+[\s+\-]*(\([\d+]+\))?([\s+\-]*\d+[\s+\-]*){1,3}") and the If-Modified-Since date
// ("\d+\s*\w+\s*\d+\s*\d+:" and "\d+\s*\w+$") let a run of digits be split among several
// repetitions in polynomially many ways, so a few hundred digits followed by a letter took
// seconds to reject and values near the length limit minutes. The forms below accept exactly the
// same values:
// - telephone: digits and separators alternate, so a value is digit runs joined by separator
//   runs; without the parenthesised group it is two or more digits with at most three separator
//   runs, with the group it is digits, the group, then digits with at most two separator runs.
// - date: the value is split at white space into words, and each alternative names one way of
//   distributing "digits, word, digits, digits" (or "digits, word") over one to four words.
// tests/test_normalisation_white_list.py compares them with the first drafts over generated values.
constexpr const char *phone_field =
    R"(^[\w\[\]\-]{1,50}=[+]?(?:)"
    R"(\d+(?:[\s+\-]+\d+){1,3}|)"                             // digits, 1-3 separator runs
    R"(\d\d+|)"                                               // digits, no separator
    R"(\d+[\s+\-]*\([\d+]+\)[\s+\-]*\d+(?:[\s+\-]+\d+){0,2})" // with the (...) group
    R"()[\s+\-]*$)";
constexpr const char *if_modified_since =
    R"(^if-modified-since:\s*\w+,\s*)"
    R"((?:\d\w+\d\d|)"                                          // one word
    R"(\d+\s+\w+\d\d|\d\w+\s+\d\d+|\d\w+\d\s+\d+|)"             // two words
    R"(\d+\s+\w+\s+\d\d+|\d+\s+\w+\d\s+\d+|\d\w+\s+\d+\s+\d+|)" // three words
    R"(\d+\s+\w+\s+\d+\s+\d+))"                                 // four words
    R"(:\s*\d+:\s*(?:\d\w+|\d+\s+\w+)$)";

constexpr const char *plain_value = R"(^([\w\-\[\]]{1,50}=)?[\w\-.=]{,500}$)";
constexpr const char *mail_value = R"(^[\w\[\]\-]{1,50}=[\w\-.]{1,30}@[\w\-.]{1,30}$)";

using ZoneExpressions = std::pair<std::string_view, std::vector<const char *>>;

const std::array<ZoneExpressions, 6> wl_table = {{
    {"uri",
     {R"(^/\.well-known/acme-challenge/[\w\-]+/*$)",
      R"(^/[\w\-/]+\.(gif|png|jpg|jpeg|svg|webp|(min\.)?css|js(on)?|pdf|xml|mp\d|m4s|avi|flv|php|)"
      R"(html|ttf|eot|woff)$)",
      R"(^/[\w\-/]+$)"}},
    {"args",
     {plain_value, R"(^https?://([\w\-]+\.)+[\w\-]+(/[\w\-]*)*(\?[&\w\-=]*)*$)", mail_value,
      R"(^fb\w+=(\w+|(\w+-)+\w+)$)"}},
    {"body",
     {plain_value, phone_field, mail_value,
      R"(^content-disposition:\s+[\w\-]+;\s+name=\"[\w\-]+\" [\w\-@.]+$)"}},
    {"referer",
     {R"(^https?://[\w\-.]+/\.well-known/acme-challenge/[\w\-]+/*$)",
      R"(^https?://([\w\-]+\.)+\w+(/[\w\-]+)*/?$)"}},
    {"cookie",
     {R"(^[\w\-\[\]]{1,50}=[\w\-.=]{,500}$)", R"(^bitrix_sm_\w+=(\w+\.)*\w+(@[\w\-]+\.\w+)?$)",
      R"(^__utm\w*=[\w\-.=|()/\s]{,200}$)", R"(^ymex=\d+\.\w+\.\d+#\d+\.\w+\.\d+$)",
      R"(^tmr_\w+=\d+\|\d+$)"}},
    {"other_headers",
     {R"(^[\w\-\[\]]{1,50}:\s*[\w\-.=]{,500}$)", if_modified_since,
      R"(^from:\s*\w+\(at\)\w+\.\w+$)",
      R"(^content-type:\s*multipart/form-data;\s*boundary=[\w\-]+$)",
      R"(^content-disposition:\s*form-data;\s*name=\"[\w\-\[\]]+\")"
      R"((;\s*filename=\"[\w\-\[\]().]+\")?$)",
      R"(^from:\s*\w+@(\w+\.)+\w+$)", R"(^origin:\s*https?:\s*//([\w\-]+\.)+\w+$)",
      R"(^if-range:\s*\"\w+-\w+\"$)", R"(^x-real-ip:\s*\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)",
      R"(^x-forwarded-for:\s*\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)",
      R"(^y-browser-experiments:\s*(\d+[,;])+\d*$)", R"(^if-none-match:\s*\"\w{,50}\"$)"}},
}};

using CompiledTable = std::vector<std::pair<std::string, std::vector<py::object>>>;

const CompiledTable &compiled_table() {
    return kept([] {
        CompiledTable table;
        for (const auto &[zone, expressions] : wl_table) {
            std::vector<py::object> compiled;
            for (const char *expression : expressions)
                compiled.push_back(re_compile(expression, true));
            table.emplace_back(std::string(zone), std::move(compiled));
        }
        return table;
    });
}

const std::vector<py::object> *zone_expressions(py::handle z) {
    if (!PyUnicode_Check(z.ptr()))
        return nullptr;
    for (const auto &[zone, compiled] : compiled_table())
        if (PyUnicode_CompareWithASCIIString(z.ptr(), zone.c_str()) == 0)
            return &compiled;
    return nullptr;
}

} // namespace

bool is_wl_zone(py::object data, py::object z) {
    if (py::len(data) > wl_max_length)
        return false;
    py::object value = data.attr("strip")();
    if (!truthy(value))
        return true;
    if (truthy(value.attr("isdigit")()))
        return true;
    if (const auto *expressions = zone_expressions(z))
        for (const auto &expression : *expressions)
            if (!expression.attr("match")(value).is_none())
                return true;
    return false;
}

void prepare_white_list() {
    compiled_table();
}

} // namespace vexa
