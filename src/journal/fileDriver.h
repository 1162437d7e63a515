#pragma once
// Crash safety: database files are opened through a journaling file driver
// (fileDriver.cpp, whose opening comment describes the journal's format): every
// byte that an operation overwrites is first copied to "<file>-journal", so
// that a process killed at any moment leaves the file as it was at the last
// commit. The next open for writing restores that state; an open for reading
// reads that state through the journal, leaving the file as it is.

#include <H5Cpp.h>

#include <string>

namespace journal {

// Makes fapl open files through the journaling driver.
void useJournaledDriver(H5::FileAccPropList& fapl);

// Why the driver refused the last open on this thread ("" when it did not):
// a description of the failure (lock held elsewhere, a damaged journal, ...).
std::string lastOpenRefusal();

// The undo journal's path for a database file.
std::string journalPathOf(const std::string& filename);

// Names the operation that the next writes belong to (recorded in the journal
// so that a reader of an interrupted file can name it).
void beginFileOperation(H5::H5File& file, const std::string& operation);
// Flushes HDF5's caches to the file and drops the journal: from here on the
// operation's writes survive a kill. Throws std::runtime_error when the flush fails.
void commitFileOperation(H5::H5File& file);
// Marks the running operation as failed when it has changed anything (its
// changes still in HDF5's caches are flushed into the journaled file first);
// closing the file then rolls it back. Returns whether it had changed anything.
bool failFileOperation(H5::H5File& file);

}  // namespace journal
