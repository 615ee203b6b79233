// What the tools' test builds write for their tests (only their test
// builds call it): one line "pid=<process id> <what> cmd=<command line>"
// appended to the file that the environment variable names, in one write,
// so that programs side by side do not mix their lines. Nothing when the
// variable is unset.
#ifndef TOOLS_COMMON_TEST_MARKER_H
#define TOOLS_COMMON_TEST_MARKER_H

void AppendTestMarker(const char* variable, const char* what);

#endif
