# Input filter of the API reference (cmake/TolvexDocs.cmake): the public
# headers use plain // comments, which doxygen would skip. A comment at the
# head of a file describes the file, a comment line before a declaration
# documents it, and a comment after a member or an enum value on its line
# documents that member. Section rulers ("// --- Options ---") stay plain.
BEGIN { head = 1 }
{
  line = $0
  if (head) {
    if (line ~ /^\/\//) {
      if (!started) { print "/// @file"; started = 1 }
      sub(/^\/\//, "///", line)
      print line
      next
    }
    head = 0
  }
  if (line ~ /^[ \t]*\/\/[ \t]*-+/) { print line; next }
  if (line ~ /^[ \t]*\/\/([^\/!]|$)/) {
    sub(/\/\//, "///", line)
    print line
    next
  }
  at = match(line, /[;,{][ \t]*\/\/ /)
  if (at > 0 && substr(line, 1, at) !~ /"/) {
    rest = substr(line, at + 1)
    sub(/\/\/ /, "///< ", rest)
    line = substr(line, 1, at) rest
  }
  print line
}
