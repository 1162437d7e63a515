#pragma once
// The frame of a store's writing calls: one operation of the undo journal
// (journal/fileDriver.h), committed when the call returns and, when the call
// throws after writing, marked failed so that closing the file rolls it back.

#include <H5Cpp.h>

#include <memory>
#include <string>

#include "journal/fileDriver.h"

namespace store {

class OperationScope {
public:
    // Begins `operation` on `file` when the file is open for writing (else
    // does nothing). `failedOperation` is the store's record of an operation
    // that failed part-way: it receives `operation` when this scope ends
    // uncommitted after the operation changed the file.
    // The file is taken by reference to the store's handle, which a failing
    // body may have released by the time the scope ends.
    OperationScope(const std::unique_ptr<H5::H5File>& file, bool writable, const char* operation,
                   std::string& failedOperation)
        : _file(file), _operation(operation), _failed(failedOperation), _active(file != nullptr && writable) {
        if (_active) journal::beginFileOperation(*_file, _operation);
    }
    void commit() {
        if (!_active) return;
        journal::commitFileOperation(*_file);
        _active = false;
    }
    ~OperationScope() {
        if (_active && _file && journal::failFileOperation(*_file)) _failed = _operation;
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    const std::unique_ptr<H5::H5File>& _file;
    const char* _operation;
    std::string& _failed;
    bool _active;
};

}  // namespace store
