// Patterns of the path and file-type rules for paths received from web pages.
#pragma once

namespace quillet::validator {

// Searched anywhere in a path, letter case significant. A path is refused when a slash is followed
// by another slash or ends it, a run of dots or of white space is followed by a slash or ends it,
// or it holds a double quote, colon, less-than, greater-than, bar, asterisk, question mark or
// backslash. Each run is tried only from its first character (the look-behinds), which refuses
// exactly the same paths as trying it from every character but keeps a search through a long run
// linear instead of quadratic in its length.
inline constexpr const char* RE_INVALID_PATH_PATTERN =
    R"RE(((?<!/)/+(/|$))|((?<!\.)\.+(/|$))|((?<!\s)\s+(/|$))|([":<>|*?\\]+[^/]*(/|$)))RE";

// Blocked file types: a dot and one of 156 extensions at the very end of a path, compared without
// regard to case. Group 1 is the dot and the extension as they stand in the path.
inline constexpr const char* RE_INVALID_EXTENSION_PATTERN =
    R"RE((\.(?:)RE"
    R"RE(7z|a|ace|action|afa|alz|apk|app|application|ar|arj|b1|ba|bat|bh|bin|bz2|cab|cfs|cmd|)RE"
    R"RE(com|command|cpio|cpl|cpt|csh|dar|dd|dgc|dhtml|dmg|ear|ecc|exe|gadget|gz|hki|hta|htm|)RE"
    R"RE(html|ice|inf|inf1|ins|inx|ipa|iso|isu|jar|job|js|jse|kgb|ksh|lha|lnk|lz|lzh|lzma|)RE"
    R"RE(lzo|mar|msc|msh|msh1|msh1xml|msh2|msh2xml|mshxml|msi|msp|mst|osx|out|paf|paq6|paq7|)RE"
    R"RE(paq8|par|par2|partimg|pea|php|pif|pim|pit|pkg|pl|prg|ps1|ps1xml|ps2|ps2xml|psc1|)RE"
    R"RE(psc2|psm1|py|qda|rar|rb|reg|rev|rgs|rk|run|rz|s7z|scf|scr|sct|sea|sen|sfark|sh|shar|)RE"
    R"RE(shb|shs|shtml|sit|sitx|sqx|swf|tar|tarbz2|targz|tarlzma|tarZ|tbz2|tgz|tlz|u3p|uca|)RE"
    R"RE(uha|url|vb|vbe|vbs|vbscript|war|wim|workflow|ws|wsc|wsf|wsh|xar|xhtml|xp3|xz|yz1|z|)RE"
    R"RE(zip|zipx|zoo|zpaq|zt|zz)RE"
    R"RE()\z))RE";

}  // namespace quillet::validator
