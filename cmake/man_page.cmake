# Writes lumastamp.1 from the program's own --help and `stamp --help`, so
# the manual page can never fall behind the options. Run with cmake -P:
#   -DPROGRAM=path/to/lumastamp -DHELP2MAN=path/to/help2man
#   -DSECTIONS=path/to/man_sections.txt -DOUTPUT=path/to/lumastamp.1
execute_process(COMMAND ${PROGRAM} stamp --help OUTPUT_VARIABLE stampHelp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} stamp --help failed: ${status}")
endif()
# help2man reads "[SECTION]" headings; stamp --help becomes a section of
# its own, unfilled so that roff keeps its columns. Backslashes and hyphens
# are escaped so that roff prints them as typed (an option must paste back
# into a shell), and no line may start with a roff control character.
string(REPLACE "\\" "\\e" stampHelp "${stampHelp}")
string(REPLACE "-" "\\-" stampHelp "${stampHelp}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" stampHelp "${stampHelp}")
file(READ ${SECTIONS} sections)
get_filename_component(includeFile ${OUTPUT} DIRECTORY)
set(includeFile ${includeFile}/lumastamp-man-include.txt)
file(WRITE ${includeFile} "[STAMP OPTIONS]\n.nf\n${stampHelp}\n.fi\n\n${sections}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 "--name=stamp copyright notices onto pictures"
          --include=${includeFile} --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${status}")
endif()
