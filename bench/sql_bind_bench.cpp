// Binding throughput: a statement of about 1 MB per 10,000 references, with
// string, number, list and null values; sizes from 0.25 to 4 MB show whether
// the work stays linear in the text.
#include "sql/sql_params.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

struct Input {
    std::string sql;
    tovrel::json::object params;
};

Input makeInput(std::size_t refs) {
    Input in;
    // About 100 bytes of SQL per reference, with strings, comments and casts
    // for the scanner to skip.
    std::string const filler = " AND note <> 'it''s -- not a comment :x' /* :y */ AND n::int > 0 AND m < 100 OR k = 1 OR ";
    for (std::size_t i = 0; i < refs; ++i) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
        // chains of operator+ at -O3.
        std::string name = "p";
        name += std::to_string(i);
        in.sql += "col_";
        in.sql += std::to_string(i % 97);
        in.sql += " = :";
        in.sql += name;
        in.sql += filler;
        switch (i % 4) {
            case 0: in.params[name] = static_cast<std::int64_t>(i); break;
            case 1: {
                std::string text = "O'Reilly \\ ";
                text += std::to_string(i);
                in.params[name] = text;
                break;
            }
            case 2: in.params[name] = tovrel::json::array{1, "two", 3.5}; break;
            default: in.params[name] = nullptr; break;
        }
    }
    in.sql += "1 = 1";
    return in;
}

void BM_SqlBindParams(benchmark::State& state) {
    Input const in = makeInput(static_cast<std::size_t>(state.range(0)));
    tovrel::SqlNameSet const untrusted;
    for (auto _ : state) {
        auto bound = tovrel::sqlBindParams(in.sql, in.params, "mysql", untrusted);
        benchmark::DoNotOptimize(bound.sql.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.sql.size()));
    state.counters["sql_bytes"] = static_cast<double>(in.sql.size());
}
BENCHMARK(BM_SqlBindParams)->Arg(2500)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_SqlScan(benchmark::State& state) {
    Input const in = makeInput(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t n = 0;
        tovrel::_scan(
            in.sql, "pgsql", [&](std::string_view t) { n += t.size(); },
            [&](const tovrel::SqlParamRef&, bool) { ++n; });
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.sql.size()));
}
BENCHMARK(BM_SqlScan)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
