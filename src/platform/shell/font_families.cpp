/*
 * Decides whether a family name can be served by asking fontconfig two questions in turn. The
 * first lists installed faces of that name; only when there are none does the second run the
 * configuration's substitution on a pattern and look for a firmly bound replacement. Both start
 * from a pattern built by the same helper, and smart pointers own the fontconfig objects, so early
 * returns free them.
 */
#include "platform/shell/font_families.h"

#include <cstring>
#include <memory>
#include <string>

namespace quillark {
namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

Pattern family_pattern(std::string_view family, std::string_view lang) {
  Pattern p(FcPatternCreate());
  const std::string name(family);
  // Fontconfig wants NUL-terminated text, which a string_view does not promise, hence the local
  // string. The pattern keeps its own copy, so the local one may die with this call.
  FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  if (!lang.empty()) {
    const std::string tag(lang);
    FcPatternAddString(p.get(), FC_LANG, reinterpret_cast<const FcChar8*>(tag.c_str()));
  }
  return p;
}

bool has_face(std::string_view family, FcConfig* config) {
  // No language is given, so an installed face counts whatever languages it covers.
  Pattern p = family_pattern(family, "");
  std::unique_ptr<FcObjectSet, ObjectSetFree> only_family(FcObjectSetBuild(FC_FAMILY, nullptr));
  std::unique_ptr<FcFontSet, FontSetFree> faces(FcFontList(config, p.get(), only_family.get()));
  return faces != nullptr && faces->nfont > 0;
}

// True when the configuration's substitution puts another family beside `family` with a strong or
// "same" binding (a weak one is only a fallback).
bool has_strong_alias(std::string_view family, std::string_view lang, FcConfig* config) {
  Pattern p = family_pattern(family, lang);
  if (!FcConfigSubstitute(config, p.get(), FcMatchPattern)) return false;
  const std::string requested(family);
  FcPatternIter it;
  FcPatternIterStart(p.get(), &it);
  if (!FcPatternIterIsValid(p.get(), &it)) return false;
  do {
    // In a do-while, `continue` still evaluates the condition, so the iterator moves on.
    if (std::strcmp(FcPatternIterGetObject(p.get(), &it), FC_FAMILY) != 0) continue;
    const int count = FcPatternIterValueCount(p.get(), &it);
    for (int i = 0; i < count; ++i) {
      FcValue value;
      FcValueBinding binding;
      if (FcPatternIterGetValue(p.get(), &it, i, &value, &binding) != FcResultMatch || value.type != FcTypeString) {
        continue;
      }
      // The requested name itself can be among the values; it is compared ignoring case, so
      // "arial" is no alias of "Arial".
      const bool other = FcStrCmpIgnoreCase(value.u.s, reinterpret_cast<const FcChar8*>(requested.c_str())) != 0;
      if (other && binding != FcValueBindingWeak) return true;
    }
  } while (FcPatternIterNext(p.get(), &it));
  return false;
}

}  // namespace

bool fontconfig_serves_family(std::string_view family, std::string_view lang, FcConfig* config) {
  return has_face(family, config) || has_strong_alias(family, lang, config);
}

}  // namespace quillark
