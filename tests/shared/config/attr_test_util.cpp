// Helpers of the attribute-tree tests.
#include "attr_test_util.h"

#include <sys/stat.h>

#include "shared/gen_format.h"

namespace attr_test {

// Creates a single directory level with mode 0755; the result is not checked, so a directory that
// already exists causes no error.
void Installation::mkdir_(const std::string& p)
{
    ::mkdir(p.c_str(), 0755);
}

// Recurses through the children. For example, a root with x=1 and one empty child a gives
// "{x:int32=1;}[a{}[]]"; a null string prints "<null>", list elements each go in angle brackets,
// and an unknown type prints nothing after '='.
std::string dump(const AttrNode* node)
{
    std::string s = node->getName();
    s += "{";
    for (AttrValue* a = node->firstAttr(); a; a = node->nextAttr(a)) {
        s += a->name;
        s += ":";
        s += AttrValue::typeName(a->type);
        s += "=";
        switch (a->type) {
            case ATTR_STR:
                s += a->value.str ? a->value.str : "<null>";
                break;
            case ATTR_INT32:
                s += std::to_string(a->value.i32);
                break;
            case ATTR_INT64:
                s += std::to_string(a->value.i64);
                break;
            case ATTR_STR_LIST:
                for (AttrStrElem* e = a->value.strList; e; e = e->next) s += std::string("<") + e->text + ">";
                break;
            case ATTR_INT32_LIST:
                for (AttrInt32Elem* e = a->value.intList; e; e = e->next)
                    s += "<" + std::to_string(e->value) + ">";
                break;
            default:
                break;
        }
        s += ";";
    }
    s += "}[";
    for (AttrNode* c = node->firstChild(false); c; c = c->nextSibling(false)) s += dump(c);
    s += "]";
    return s;
}

Parsed parse(const Installation& inst, const std::string& text, const std::string& name, bool int_lists)
{
    Parsed p;
    std::string path = inst.file(name);
    kvt_test::writeFile(path, text);
    // The file object exists even when the read fails, so tests can dump what it kept.
    p.file = std::make_unique<AttrFile>("test", nullptr, false);
    p.file->setIntLists(int_lists);
    // The capture lives only during the read, so messages holds exactly what the read reported.
    kvt_test::MessageCapture capture;
    p.ok = p.file->read(path.c_str());
    p.messages = capture.texts();
    return p;
}

}  // namespace attr_test
