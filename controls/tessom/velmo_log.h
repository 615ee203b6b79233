// The certificate control's log: one line per call, appended to the file
// that HKLM "SOFTWARE\Velmo\" names (LogPath), for calls at or below its
// LogLevel (0, the default, logs nothing). Each line starts with
//   "DD/MM hh:mm:ss.mmm pid=P,tid=T, "
// (local time). Text that comes from a caller or a certificate only ever
// goes through a "%s" of a literal format, never as the format. The log
// holds no PIN: the control never sees one. No log call changes the
// thread's last error.
#ifndef CONTROLS_TESSOM_VELMO_LOG_H
#define CONTROLS_TESSOM_VELMO_LOG_H

#include <stdint.h>

// Levels the operations use.
enum : uint8_t { kLogCalls = 1, kLogDetails = 3 };

// Reads LogLevel (its low byte) and LogPath once; missing values leave the
// defaults. Called at library attach.
void LoadLogSettings();

// True when a line at level would be written.
bool LogEnabled(uint8_t level);

// Appends the prefix, the formatted text and "\n". format must be a
// literal of this library.
void WriteLog(uint8_t level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// "++++++<name> : start(hard)".
void LogStart(const char* name, uint8_t level);
// "------<name> : end (OK)" or "------<name> : end (err=0x<last error>)".
void LogEnd(const char* name, bool ok, uint8_t level);
// The text as it is.
void LogText(const char* text, uint8_t level);

// A wide text (a certificate or caller name) as UTF-8 for a "%s", cut to
// the buffer; "(null)" for a null text.
class LogWide {
public:
    explicit LogWide(const wchar_t* text);
    const char* c_str() const { return m_text; }

private:
    char m_text[512];
};

#endif
