// Brute-force baseline for bench_search.py: a straight popcount scan over all
// fingerprints held in one contiguous array, the speed a user gets without
// any index. Reads the database and the queries from raw files.
//
// usage: bruteforce DB.u64 QUERIES.u64 WORDS THRESHOLD LIMIT
// prints one line per query: "<seconds> <hits> <best score>"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Sizes the buffer from the end offset, then rewinds to read; a tail shorter than eight bytes is
// dropped, so 20 bytes give two words.
static std::vector<uint64_t> readWords(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<uint64_t> words(static_cast<size_t>(bytes) / 8);
    if (std::fread(words.data(), 8, words.size(), f) != words.size()) {
        std::perror(path);
        std::exit(1);
    }
    std::fclose(f);
    return words;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s DB QUERIES WORDS THRESHOLD LIMIT\n", argv[0]);
        return 2;
    }
    const std::vector<uint64_t> db = readWords(argv[1]);
    const std::vector<uint64_t> queries = readWords(argv[2]);
    const size_t words = std::strtoul(argv[3], nullptr, 10);
    const float threshold = std::strtof(argv[4], nullptr);
    const size_t limit = std::strtoul(argv[5], nullptr, 10);
    const size_t n = db.size() / words, nq = queries.size() / words;
    // Row popcounts are computed once, before any timing starts, so the scan needs only the
    // intersection count for each row.
    std::vector<uint32_t> popcounts(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t p = 0;
        for (size_t w = 0; w < words; ++w) p += __builtin_popcountll(db[i * words + w]);
        popcounts[i] = p;
    }
    // Indexed by union size, this replaces a division per row with a multiplication. Entry 0 stays
    // 0, so two empty fingerprints score 0.
    std::vector<float> recip(words * 128 + 2, 0.0f);
    for (size_t k = 1; k < recip.size(); ++k) recip[k] = 1.0f / static_cast<float>(k);
    std::vector<std::pair<float, uint32_t>> hits;
    for (size_t q = 0; q < nq; ++q) {
        const uint64_t* query = &queries[q * words];
        // The timed span covers the query's popcount, the scan and the sort, but not loading or
        // the tables.
        const auto t0 = std::chrono::steady_clock::now();
        uint32_t qp = 0;
        for (size_t w = 0; w < words; ++w) qp += __builtin_popcountll(query[w]);
        hits.clear();
        for (size_t i = 0; i < n; ++i) {
            const uint64_t* fp = &db[i * words];
            uint32_t c = 0;
            for (size_t w = 0; w < words; ++w) c += __builtin_popcountll(fp[w] & query[w]);
            // Bits in either are both popcounts less the shared bits: 5 and 4 with 3 shared give
            // 6, a score of 0.5.
            const uint32_t u = popcounts[i] + qp - c;
            // Identical nonempty fingerprints get exactly 1, since multiplying by a rounded
            // reciprocal could land just beside it and miss a threshold of 1.
            const float s = (u == c && c != 0) ? 1.0f : static_cast<float>(c) * recip[u];
            if (s >= threshold) hits.emplace_back(s, static_cast<uint32_t>(i));
        }
        // Capped by the hits found, as partial_sort must not be given a middle past the end.
        const size_t keep = std::min(limit, hits.size());
        std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The hit count is the one after the limit; %a prints the score in hexadecimal, without
        // decimal rounding.
        std::printf("%.9f %zu %a\n", seconds, keep, static_cast<double>(keep ? hits[0].first : 0.0f));
    }
    return 0;
}
