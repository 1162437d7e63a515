#pragma once
// Every limit and name that more than one layer knows: the core enforces
// them, the binding exports them to Python (korvaneLib.MAX_ID_BYTES and so
// on), and the package, the command line, the server and the documentation
// read them from there. Change one here and everything follows.

#include <array>
#include <cstddef>

namespace base {

// Bytes of a molecule id, without its terminating zero: the molecule table's
// id field holds kMaxIdBytes + 1 bytes.
constexpr int kMaxIdBytes = 63;
// Bytes of a SMILES, without its terminating zero: the molecule table's
// SMILES field holds kMaxSmilesBytes + 1 bytes.
constexpr size_t kMaxSmilesBytes = 1023;
// Largest fingerprint a file may declare, in 64-bit words (4,194,304 bits):
// bounds what a damaged "fpSize" can make a reader allocate.
constexpr size_t kMaxFpWords = 65536;

// The similarity metrics a search ranks by, in the order of search::Metric::Kind.
constexpr std::array<const char*, 4> kMetricNames = {"tanimoto", "dice", "cosine", "tversky"};

// The fingerprint kinds that the Python package computes with RDKit and
// records in a file's "fp_params"; the core stores their bits whatever the kind.
constexpr std::array<const char*, 7> kFingerprintKinds = {"morgan", "feature-morgan", "atom-pair", "torsion",
                                                          "rdkit",  "maccs",          "pattern"};

// The text that begins every refusal of a damaged file:
// "damaged database file '<file>': <where>: <what>".
constexpr const char* kDamagedPrefix = "damaged database file";

}  // namespace base
