// Text of the direct front end made comparable across runs.
#pragma once

#include <string>

namespace kvt_test {

// The text with the value of every "shm_key" member replaced by K: an
// output segment's key holds the pid of the process that made it.
inline std::string withoutKeys(const std::string& out)
{
    const std::string tag = "\"shm_key\" : ";
    std::string result;
    size_t at = 0;
    for (size_t found = out.find(tag); found != std::string::npos; found = out.find(tag, at)) {
        result.append(out, at, found + tag.size() - at);
        result += 'K';
        at = found + tag.size();
        while (at < out.size() && out[at] >= '0' && out[at] <= '9') ++at;
    }
    return result + out.substr(at);
}

}  // namespace kvt_test
