// Every test starts in a process that remembers no FIFO's decode, as a new
// run of the program does: the FIFOs of earlier tests are gone, and a FIFO
// made later may get the inode of one of them.
#include <gtest/gtest.h>

#include "dbserv/trace/trace_plugins/stm/fifo_decode_memory.h"

namespace {

class ForgetRememberedFifos : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& /*info*/) override { FifoDecodeMemory::forgetAll(); }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetRememberedFifos);
    return true;
}();

}  // namespace
