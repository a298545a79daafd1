// Helpers of the attribute-tree tests: a fake installation so that the
// directory macros resolve quietly, reading a text into an AttrFile, and a
// canonical dump of a tree for comparisons.
#pragma once

#include <memory>
#include <string>

#include "shared/config/attr_file.h"
#include "shared/config/indconfig.h"
#include "shared/gen_host.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace attr_test {

// A temporary tree with the program directory pointed into it.
class Installation {
public:
    Installation()
    {
        gen_host_reset_for_testing();
        gen_indconfig_reset_for_testing();
        bin_ = env_.file("bin");
        mkdir_(bin_);
        gen_setprogdir(bin_.c_str());
    }
    ~Installation()
    {
        gen_indconfig_reset_for_testing();
        gen_host_reset_for_testing();
    }
    const kvt_test::TempDirEnv& env() const { return env_; }
    std::string file(const std::string& rel) const { return env_.file(rel); }
    const std::string& bin() const { return bin_; }

private:
    static void mkdir_(const std::string& p);
    kvt_test::TempDirEnv env_;
    std::string bin_;
};

// "name{a:int32=1;b:str=x;}[child...]" in order.
std::string dump(const AttrNode* node);

struct Parsed {
    std::unique_ptr<AttrFile> file;
    bool ok = false;
    std::vector<std::string> messages;
};

// Writes text to <dir>/name and reads it into a new file.
Parsed parse(const Installation& inst, const std::string& text, const std::string& name = "t.cfg",
             bool int_lists = false);

}  // namespace attr_test
