#pragma once
// Leader clustering of the popcount bins of a database file.

#include <string>

class FingerprintStore;

class InnerClusteringAgent {
public:
    // fpstore is the owning store (not owned). Throws std::runtime_error for a
    // mode other than "memory", "disk" and "cuda".
    InnerClusteringAgent(FingerprintStore* fpstore, std::string mode, bool parallel);

    // Throws the constructor's error for an invalid mode; lets a store refuse
    // the mode before it touches the file.
    static void checkMode(const std::string& mode);

    FingerprintStore* _fpstore = nullptr;
    std::string _mode = "memory";
    bool _parallel = false;
};
