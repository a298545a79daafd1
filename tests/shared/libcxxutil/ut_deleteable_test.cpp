// Deferred deletion at exit.
#include "shared/libcxxutil/ut_deleteable.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "ut_loop_support.h"

namespace {

// Its destructor appends its name and a semicolon to the caller's log, so the order in which the
// registry deletes objects reads back as one string such as "one-a;one-b;two;".
class Noted : public DeleteAble {
public:
    Noted(std::string name, std::string* log) : name_(std::move(name)), log_(log) {}
    ~Noted() override { *log_ += name_ + ";"; }

private:
    std::string name_;
    std::string* log_;
};

// Joins the recorded "deleteable" event texts with a "|" after each, so the zap_them trace can be
// compared as one string, e.g. two texts give "a|b|".
std::string deleteableEvents()
{
    std::string out;
    for (const std::string& t : ut_loop_test::eventTexts("deleteable")) out += t + "|";
    return out;
}

TEST(DeleteAbleTest, ObjectsAreDeletedByOrderThenBySchedulingOrder)
{
    // Run in a child so that zapping the process-wide registry leaves the test process's registry
    // as it was.
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        std::string log;
        scheduleDelete(new Noted("two", &log), 2.0f);
        scheduleDelete(new Noted("one-a", &log), 1.0f);
        scheduleDelete(new Noted("one-b", &log), 1.0f);
        zap_them();
        zap_them();  // the registry is gone now
        std::string out = log + "\n" + deleteableEvents();
        fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "one-a;one-b;two;\n"
              "zap_them: called|zap_them: returning|zap_them: called|zap_them: returning early|");
}

TEST(DeleteAbleTest, ScheduledObjectsAreDeletedAtExit)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        class AtExit : public DeleteAble {
        public:
            ~AtExit() override { fputs("deleted at exit", stdout); }
        };
        // Never zapped here: only the deletion at the child's exit can print the text the parent
        // checks.
        scheduleDelete(new AtExit, 0.5f);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.out, "deleted at exit");
}

}  // namespace
