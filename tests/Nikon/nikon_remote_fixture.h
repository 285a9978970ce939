// What the Nikon helper-build tests share: the natives as the helper's channel calls them (the
// remote environment as environment and object), the bridge's log lines, bundles made in folders.
#pragma once

#include "NikonMaidNatives.h"
#include "Nikonjnilib.h"

#include <filesystem>
#include <string>
#include <vector>

namespace nikontest {

const int kType0001 = 8;
extern const std::filesystem::path kModuleExecutable;

jlong initialize(const std::string& dir, jint type);
jlong initialize(); // the build's module folder, Type0001
jint terminate(jlong module);
jint camera_count(jlong module);
jint camera_type(jlong module, jint index);
jlong select_camera(jlong module, jint index);
void release_camera(jlong camera);

// Captures standard output from construction; lines() gives the bridge's lines so far, without
// time stamp and tag (lines printed without them, whole).
class Lines {
public:
    Lines();
    ~Lines();
    std::vector<std::string> take();

private:
    bool capturing_ = false;
};

std::string take_call_log();
int count_lines(const std::string& log, const std::string& prefix);
// A bundle folder whose executable is a link to the given shared object.
void make_bundle(const std::filesystem::path& bundle,
                 const std::filesystem::path& executable = kModuleExecutable);
// A fresh empty folder under the test's temporary folder.
std::filesystem::path temp_folder(const std::string& name);

} // namespace nikontest
