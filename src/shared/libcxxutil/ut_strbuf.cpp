// The string buffer's members that take a UTString. They live with UTString
// rather than with the buffer, so that the host library below never needs
// this runtime.
#include "shared/gen_strbuf.h"
#include "shared/libcxxutil/ut_string.h"

StringBuffer::StringBuffer(const UTString& u) : StringBuffer(u.c_str()) {}

void StringBuffer::appendUTString(const UTString& s)
{
    appendString(s.c_str());
}
