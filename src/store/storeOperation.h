#pragma once
// The frame of a store's writing calls, for the store's own sources: HDF5's
// lock, the open (and writable) check, and one operation of the undo journal
// that is committed when the call returns and rolled back at close when it
// throws after writing.

#include <mutex>
#include <utility>

#include "store/fpstore.h"
#include "utils/h5_utils.h"
#include "journal/fileDriver.h"

namespace store {

class FingerprintStore::OperationScope {
public:
    OperationScope(FingerprintStore& store, const char* operation)
        : _store(store), _operation(operation), _active(store._file && store._file_mode != "r") {
        if (_active) journal::beginFileOperation(*_store._file, _operation);
    }
    void commit() {
        if (!_active) return;
        journal::commitFileOperation(*_store._file);
        _active = false;
    }
    ~OperationScope() {
        if (_active && _store._file && journal::failFileOperation(*_store._file)) _store._failedOperation = _operation;
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    FingerprintStore& _store;
    const char* _operation;
    bool _active;
};

template <class Body>
auto FingerprintStore::_operation(const char* what, const char* operation, bool writable, Body&& body) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    if (writable) {
        _requireWritable(what);
    } else {
        _requireOpen(what);
    }
    OperationScope scope(*this, operation);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        scope.commit();
    } else {
        auto result = body();
        scope.commit();
        return result;
    }
}

}  // namespace store
