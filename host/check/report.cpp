// SPDX-License-Identifier: MIT
// The report: a line per result as it comes, or all results as JSON at the end, and the
// summary that judges the skips.
#include "check.h"

#include "BrackwaterVersion.h"

#include <stdio.h>

#include <fstream>

namespace check {

namespace {

std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Pass: return "PASS";
    case Outcome::Fail: return "FAIL";
    default: return "SKIP";
    }
}

void PrintJson(const Report& report, const Summary& summary, const std::string& driverPath,
               const std::string& tavcommonPath) {
    printf("{\n  \"version\": %s,\n  \"driver\": %s,\n  \"tavcommon\": %s,\n  \"wine\": %s,\n"
           "  \"results\": [\n",
           JsonText(BRACKWATER_VERSION).c_str(), JsonText(driverPath).c_str(),
           JsonText(tavcommonPath).c_str(), UnderWine() ? JsonText(WineVersion()).c_str() : "null");
    const std::vector<Result>& results = report.results();
    for (size_t i = 0; i < results.size(); ++i)
        printf("    {\"check\": %s, \"result\": \"%s\", \"detail\": %s}%s\n",
               JsonText(results[i].name).c_str(), OutcomeName(results[i].outcome),
               JsonText(results[i].detail).c_str(), i + 1 < results.size() ? "," : "");
    printf("  ],\n  \"summary\": {\"pass\": %d, \"fail\": %d, \"skip\": %d, "
           "\"skips_not_allowed\": %d}\n}\n",
           summary.passed, summary.failed, summary.skipped, summary.disallowed);
}

} // namespace

Summary Summarize(const std::vector<Result>& results, const std::set<std::string>* allowed) {
    Summary summary;
    for (const Result& result : results) {
        if (result.outcome == Outcome::Pass)
            ++summary.passed;
        else if (result.outcome == Outcome::Fail)
            ++summary.failed;
        else
            ++summary.skipped;
        if (result.outcome == Outcome::Skip && allowed != nullptr && !allowed->count(result.detail))
            ++summary.disallowed;
    }
    return summary;
}

void PrintResults(const Report& report, const Summary& summary, bool filtering,
                  const std::string& driverPath, const std::string& tavcommonPath) {
    if (report.json())
        return PrintJson(report, summary, driverPath, tavcommonPath);
    printf("%d passed, %d failed, %d skipped", summary.passed, summary.failed, summary.skipped);
    if (filtering)
        printf(" (%d of the skips for a reason not allowed)", summary.disallowed);
    printf("\n");
}

bool ReadAllowedSkips(const std::string& path, std::set<std::string>* allowed) {
    std::ifstream file(path);
    if (!file)
        return false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            allowed->insert(line);
    }
    return true;
}

void Report::Add(Result result) {
    if (!json_) {
        printf("%s %s%s%s\n", OutcomeName(result.outcome), result.name.c_str(),
               result.detail.empty() ? "" : ": ", result.detail.c_str());
        fflush(stdout);
    }
    results_.push_back(std::move(result));
}

void Report::Pass(const std::string& name, const std::string& detail) {
    Add({name, Outcome::Pass, detail});
}
void Report::Fail(const std::string& name, const std::string& detail) {
    Add({name, Outcome::Fail, detail});
}
void Report::Skip(const std::string& name, Limit limit, const std::string& detail) {
    Add({name, Outcome::Skip, ReasonFor(limit, detail)});
}
void Report::SkipFor(const std::string& name, const std::string& reason) {
    Add({name, Outcome::Skip, reason});
}
void Report::Judge(const std::string& name, const std::string& failure, const std::string& pass) {
    if (failure.empty())
        Pass(name, pass);
    else
        Fail(name, failure);
}

} // namespace check
