// Perturbed copies of real fingerprints, for the growth benchmark
// (bench/growth_set.py): each fingerprint keeps its popcount, and a share of
// its set bits moves to bits of a donor, a similar real fingerprint (a
// neighbour in an order of the rows by MinHash), so that a copy is a hybrid
// of two similar molecules rather than a molecule with random bits. Where
// the donor has too few bits to give, the rest are drawn by how often each
// bit is set in the real set. Seeded and self-contained (its own generator
// and sampling), so a copy is the same on every machine.
//
// usage: growth_perturb IN.u8 OUT.u8 BYTES FREQ.f64 FRACTION SEED DONORS.u32
//   IN.u8       rows of BYTES bytes, bits in numpy.packbits order (bit j in
//               byte j / 8, at bit 7 - j % 8)
//   FREQ.f64    8 * BYTES doubles: how often each bit is set
//   FRACTION    the share of each row's set bits that moves (rounded per row)
//   DONORS.u32  per row, the row whose bits it takes

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// splitmix64: a fixed, portable generator.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    size_t below(size_t n) { return static_cast<size_t>(uniform() * static_cast<double>(n)); }
};

std::vector<unsigned char> readAll(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<unsigned char> data(static_cast<size_t>(bytes));
    if (std::fread(data.data(), 1, data.size(), f) != data.size()) {
        std::perror(path);
        std::exit(1);
    }
    std::fclose(f);
    return data;
}

bool isSet(const unsigned char* row, size_t bit) { return row[bit / 8] >> (7 - bit % 8) & 1; }
void flip(unsigned char* row, size_t bit) { row[bit / 8] ^= static_cast<unsigned char>(1u << (7 - bit % 8)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s IN.u8 OUT.u8 BYTES FREQ.f64 FRACTION SEED DONORS.u32\n", argv[0]);
        return 2;
    }
    const size_t bytes = std::strtoul(argv[3], nullptr, 10);
    const size_t bits = 8 * bytes;
    std::vector<unsigned char> data = readAll(argv[1]);
    const std::vector<unsigned char> source = data;  // donors give their original bits
    const std::vector<unsigned char> rawFreq = readAll(argv[4]);
    const std::vector<unsigned char> rawDonors = readAll(argv[7]);
    const size_t rows = bytes == 0 ? 0 : data.size() / bytes;
    if (bytes == 0 || data.size() % bytes != 0 || rawFreq.size() != bits * sizeof(double) ||
        rawDonors.size() != rows * sizeof(uint32_t)) {
        std::fprintf(stderr, "sizes do not match BYTES\n");
        return 2;
    }
    const double fraction = std::strtod(argv[5], nullptr);
    Rng rng{std::strtoull(argv[6], nullptr, 10) * 0x2545F4914F6CDD1Dull + 1};
    // The cumulative frequencies, for drawing a bit by how often it is set.
    std::vector<double> cdf(bits);
    double total = 0;
    for (size_t b = 0; b < bits; ++b) {
        double f;
        std::copy(rawFreq.begin() + b * sizeof(double), rawFreq.begin() + (b + 1) * sizeof(double),
                  reinterpret_cast<unsigned char*>(&f));
        total += f + 1e-12;  // a bit never set can still be drawn, rarely
        cdf[b] = total;
    }
    std::vector<size_t> set, offered;
    for (size_t r = 0; r < rows; ++r) {
        unsigned char* row = data.data() + r * bytes;
        uint32_t donor;
        std::copy(rawDonors.begin() + r * 4, rawDonors.begin() + r * 4 + 4, reinterpret_cast<unsigned char*>(&donor));
        const unsigned char* given = source.data() + static_cast<size_t>(donor % rows) * bytes;
        set.clear();
        offered.clear();
        for (size_t b = 0; b < bits; ++b) {
            if (isSet(row, b)) {
                set.push_back(b);
            } else if (isSet(given, b)) {
                offered.push_back(b);
            }
        }
        const size_t moves = std::min(set.size(), static_cast<size_t>(fraction * set.size() + 0.5));
        // New bits first (the donor's, then drawn among the bits not set at
        // the start), then as many old ones cleared: the popcount stays.
        std::vector<size_t> added;
        for (size_t k = 0; k < offered.size() && added.size() < moves; ++k) {
            const size_t j = k + rng.below(offered.size() - k);
            std::swap(offered[k], offered[j]);
            flip(row, offered[k]);
            added.push_back(offered[k]);
        }
        for (size_t tries = 0; added.size() < moves && tries < 100 * bits; ++tries) {
            const double u = rng.uniform() * total;
            const size_t b = static_cast<size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
            if (b >= bits || isSet(row, b)) continue;
            flip(row, b);
            added.push_back(b);
        }
        for (size_t k = 0; k < added.size(); ++k) {  // a partial shuffle picks the bits to clear
            const size_t j = k + rng.below(set.size() - k);
            std::swap(set[k], set[j]);
            flip(row, set[k]);
        }
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
