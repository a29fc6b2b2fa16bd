#ifndef VORLACORE_TEMPORARYFILE_H
#define VORLACORE_TEMPORARYFILE_H

#include <string>

// Creates a new file named "pelorin..." exclusively, so no other process can take
// the name first, in TMPDIR when it is a usable directory and in the platform's
// temporary directory otherwise. Returns its descriptor, open for reading and
// writing, and its name; -1 when no file could be made.
int createTemporaryFile(std::string& name);

#endif
