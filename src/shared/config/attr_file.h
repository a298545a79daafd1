// Attribute files: an attribute tree read from and written to the
// configuration-file language.
//
// Reading runs the file through the source reader and its '%' directive
// processor and parses the statements: '.' descends, '{' opens a block, '}'
// closes it, '=' sets and "+=" extends an attribute. Writing prints the tree
// back as indented blocks (or as flat dotted lines).
#pragma once

#include <cstdint>
#include <cstdio>

#include "shared/config/attr_node.h"

class UTStringList;
class simple_macro_table;
class simple_source_reader;
struct simple_reader_hooks;

class AttrFile : public AttrNode {
public:
    // Deepest nesting of nodes below the start node that a read accepts.
    static constexpr int32_t kMaxDepth = 1000;

    AttrFile(const char* title, simple_reader_hooks* hooks, bool owns_hooks);
    ~AttrFile() override;

    AttrNode* root() { return this; }
    const char* title() const { return title_; }
    [[nodiscard]] bool read(const char* path);
    [[nodiscard]] bool readWithPreprocessor(const char* path, AttrNode* start);
    bool failed() const { return openFailed_ || parseError_; }
    UTStringList* filesRead() { return filesRead_; }
    const UTStringList* rootFiles() const override { return filesRead_; }
    [[nodiscard]] bool write(const char* path);
    [[nodiscard]] bool writeStream(FILE* stream);

    void defineMacro(const char* name, const char* value);
    void defineMacroAssignment(const char* text);
    void defineMacroInt(const char* name, int32_t value);
    void defineMacrosFromNode(const AttrNode* node);
    void copyMacros(const AttrFile* other);
    const char* getMacro(const char* name, bool complain) const;
    simple_macro_table* macros() { return macros_; }

    void setFlatFormat(bool on) { flatFormat_ = on; }
    void setSizeSuffixes(bool on) { sizeSuffixes_ = on; }
    void setIntLists(bool on) { intLists_ = on; }
    void setKeepMacros(bool on) { keepMacros_ = on; }

private:
    bool parseStatements(AttrNode* start);
    bool parseValue(AttrNode* node, const char* name, bool append);
    bool parseList(AttrNode* node, const char* name, bool append);
    bool parseError(const char* fmt, ...);

    char* title_ = nullptr;
    simple_macro_table* macros_ = nullptr;
    simple_source_reader* reader_ = nullptr;
    UTStringList* filesRead_ = nullptr;
    simple_reader_hooks* hooks_ = nullptr;
    bool openFailed_ = false;
    bool parseError_ = false;
    bool flatFormat_ = false;
    bool sizeSuffixes_ = false;
    bool intLists_ = false;
    bool ownsHooks_ = false;
    bool keepMacros_ = false;
};
