# `firesmoke eval` on a tiny manifest made here: one synthetic fire clip, one clip
# of the same room without fire, and one clip that does not exist. Then the same
# with an unknown label, which must fail naming its line before anything runs.
#   cmake -DEXE=firesmoke -DCLIPS=<folder of make_clips> -DWORK=<scratch folder> -P eval_check.cmake
cmake_minimum_required(VERSION 3.25)

function(fail message)
  message(FATAL_ERROR "${message}\n--- exit: ${rc}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endfunction()

function(expect_json path expected)
  string(JSON _value ERROR_VARIABLE _error GET "${report}" ${path})
  if(_error)
    fail("JSON report: ${path}: ${_error}")
  endif()
  if(NOT "${_value}" MATCHES "${expected}")
    fail("JSON report: ${path} is '${_value}', expected '${expected}'")
  endif()
endfunction()

# Each value after @p option must be refused, with a message that names the option.
function(expect_refused option)
  foreach(bad ${ARGN})
    execute_process(COMMAND "${EXE}" eval --manifest "${WORK}/lists/manifest.csv" ${option} ${bad}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT err MATCHES "${option}")
      fail("${option} ${bad} must be refused, naming the option")
    endif()
  endforeach()
endfunction()

# Runs eval on the two clips with the options in ARGN, writing the JSON report; eval must
# succeed and its output must match @p says (what the options do, said before the clips).
# The report is read into `report` in the caller's scope.
function(eval_saying says)
  execute_process(COMMAND "${EXE}" eval --manifest "${WORK}/lists/manifest.csv" --json "${json}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(JOIN " " options ${ARGN})
  message(STATUS "eval ${options}: exit ${rc}\n${out}")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${says}")
    fail("eval ${options} must run and say '${says}' first")
  endif()
  file(READ "${json}" contents)
  set(report "${contents}" PARENT_SCOPE)
endfunction()

# The first alarm of the report's first clip must fall on a frame fed at @p fps frames/s,
# a multiple of 1/fps s. The JSON holds the nearest double (0.48 may read
# 0.47999999999999998): round to hundredths from the first three decimals.
function(expect_first_alarm_on_frame fps)
  string(JSON first GET "${report}" videos 0 first_alarm_s)
  string(REGEX REPLACE "^([0-9]+)\\.?([0-9]?[0-9]?[0-9]?).*$" "\\1;\\2" parts "${first}")
  list(GET parts 0 whole)
  list(GET parts 1 frac)
  string(LENGTH "${frac}" frac_len)
  while(frac_len LESS 3)
    string(APPEND frac "0")
    math(EXPR frac_len "${frac_len} + 1")
  endwhile()
  string(REGEX REPLACE "^0+([0-9])" "\\1" frac "${frac}")
  math(EXPR hundredths "(${whole} * 1000 + ${frac} + 5) / 10")
  math(EXPR rest "${hundredths} % (100 / ${fps})")
  if(NOT rest EQUAL 0)
    fail("first_alarm_s ${first} is not the time of a frame fed at ${fps} frames/s")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/lists")
# Paths are relative to the manifest's folder, which is not the working folder.
file(RELATIVE_PATH clips "${WORK}/lists" "${CLIPS}")
file(WRITE "${WORK}/lists/manifest.csv"
  "label,note,path\n"
  "fire,\"synthetic, with flame\",${clips}/fire.avi\n"
  "\n"
  "negative,same room,${clips}/quiet.avi\n"
  "fire,not there,${clips}/missing.avi\n")

set(json "${WORK}/report.json")
set(sheet "${WORK}/sheet.png")
execute_process(COMMAND "${EXE}" eval --manifest "${WORK}/lists/manifest.csv" --json "${json}" --sheet "${sheet}"
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "eval: exit ${rc}\n${out}")
if(NOT rc EQUAL 0)
  fail("eval of a manifest with a missing clip must succeed")
endif()

# One line per clip, then the summary as the last line.
if(NOT out MATCHES "missing\\.avi +skipped: cannot open")
  fail("the missing clip is not reported as skipped")
endif()
if(NOT err MATCHES "skipping [^\n]*missing\\.avi")
  fail("the missing clip is not reported on standard error")
endif()
string(REGEX REPLACE "\n$" "" trimmed "${out}")
string(REGEX MATCH "[^\n]*$" last "${trimmed}")
# The synthetic flame is plain to see and the room without it holds nothing that
# looks like fire: each clip has its own camera, so nothing carries over.
if(NOT last MATCHES "^recall 1/1 = 1\\.000, smoke-only 0/0, false alarms 0/1 = 0\\.000, mean delay [0-9.]+ s, [0-9.]+ ms/frame, 1 clip skipped \\(not counted\\)$")
  fail("unexpected summary line '${last}'")
endif()

file(READ "${json}" report)
foreach(key positives negatives detected false_alarms recall false_alarm_rate mean_alarm_delay_s mean_ms_per_frame)
  expect_json("summary;${key}" ".*")
endforeach()
expect_json("summary;positives" "^1$")
expect_json("summary;negatives" "^1$")
expect_json("summary;mean_ms_per_frame" "^[0-9.]+$")
string(JSON n_videos LENGTH "${report}" videos)
if(NOT n_videos EQUAL 3)
  fail("expected 3 videos in the JSON report, found ${n_videos}")
endif()
foreach(key path label alarm first_alarm_s frames mean_ms)
  expect_json("videos;0;${key}" ".*")
endforeach()
expect_json("videos;0;label" "^fire$")
expect_json("videos;0;frames" "^100$")
expect_json("videos;0;alarm" "^ON$")
expect_json("videos;1;label" "^negative$")
expect_json("videos;1;frames" "^100$")
expect_json("videos;1;alarm" "^OFF$")
expect_json("videos;2;skipped" "^cannot open$")
expect_json("videos;2;alarm" "^OFF$")
expect_json("videos;2;frames" "^0$")
string(JSON first_type TYPE "${report}" videos 2 first_alarm_s)
if(NOT first_type STREQUAL "NULL")
  fail("first_alarm_s of a skipped clip must be null")
endif()
# An alarm's time is its frame index over 25 fps: a multiple of 0.04 s.
expect_first_alarm_on_frame(25)

if(NOT EXISTS "${sheet}")
  fail("the contact sheet was not written")
endif()

# The figures do not depend on where the footage lies: the same manifest beside the
# same clip, in two folders, gives the same alarm times. (Each line is a camera of its
# own, and a camera's answers may depend on its name.)
foreach(place one another-place)
  file(MAKE_DIRECTORY "${WORK}/${place}")
  file(COPY "${CLIPS}/fire.avi" DESTINATION "${WORK}/${place}")
  file(WRITE "${WORK}/${place}/manifest.csv" "path,label\n")
  foreach(copy RANGE 1 6)
    file(APPEND "${WORK}/${place}/manifest.csv" "fire.avi,fire\n")
  endforeach()
  execute_process(COMMAND "${EXE}" eval --manifest "${WORK}/${place}/manifest.csv" --json "${WORK}/${place}.json"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("eval of the clip in ${place} failed")
  endif()
  file(READ "${WORK}/${place}.json" placed)
  set(times_${place} "")
  foreach(i RANGE 5)
    string(JSON t GET "${placed}" videos ${i} first_alarm_s)
    list(APPEND times_${place} "${t}")
  endforeach()
endforeach()
if(NOT times_one STREQUAL times_another-place)
  fail("the same clips gave alarms at ${times_one} s in one folder and at ${times_another-place} s in another")
endif()

# Under three namings: each naming's clips and summary, the spread, and the manifest's own
# summary as the last line; the JSON keeps its videos and adds each naming's figures.
execute_process(COMMAND "${EXE}" eval --manifest "${WORK}/lists/manifest.csv" --json "${json}" --namings 3
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "eval under three namings: exit ${rc}\n${out}")
if(NOT rc EQUAL 0)
  fail("eval under three namings failed")
endif()
foreach(expected "^naming 1 of 3: cameras named PATH\n" "\nnaming 2 of 3: cameras named PATH#naming2\n" "\nnaming 3: recall 1/1"
        "\nover 3 camera namings: found 1 of 1, smoke-only 0 of 0, false alarms 0 of 1, mean delay [0-9.]+( to [0-9.]+)? s\n")
  if(NOT out MATCHES "${expected}")
    fail("the output lacks '${expected}'")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" trimmed "${out}")
string(REGEX MATCH "[^\n]*$" last_namings "${trimmed}")
# The time per frame differs from run to run.
string(REGEX REPLACE "[0-9.]+ ms/frame" "ms/frame" last_namings "${last_namings}")
string(REGEX REPLACE "[0-9.]+ ms/frame" "ms/frame" last_once "${last}")
if(NOT last_namings STREQUAL last_once)
  fail("the last line under three namings is '${last_namings}', expected the manifest's own '${last_once}'")
endif()
file(READ "${json}" report)
string(JSON n_namings LENGTH "${report}" namings)
string(JSON n_videos LENGTH "${report}" videos)
if(NOT n_namings EQUAL 3 OR NOT n_videos EQUAL 3)
  fail("expected 3 namings and 3 videos in the JSON report, found ${n_namings} and ${n_videos}")
endif()
expect_json("namings;2;camera_suffix" "^#naming3$")
expect_json("namings;2;summary;detected" "^1$")
execute_process(COMMAND "${EXE}" eval --manifest "${WORK}/lists/manifest.csv" --namings 10
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "--namings")
  fail("--namings 10 must be refused, naming the option")
endif()

# As a camera at 5 frames/s: one frame in five of the 25 frames/s clips is fed, at its own
# time in the clip, and the flame is still found.
eval_saying("^each clip fed at most 5 frames/s" --max-fps 5)
expect_json("max_fps" "^5(\\.0)?$")
expect_json("videos;0;frames" "^20$")
expect_json("videos;1;frames" "^20$")
expect_json("videos;0;alarm" "^ON$")
expect_first_alarm_on_frame(5)
expect_refused(--max-fps 0.5 -1 241)

# As a noisier camera: every frame fed gets sensor noise, and the flame is still found.
eval_saying("^each frame fed with sensor noise of 4 grey levels" --noise 4)
expect_json("noise" "^4(\\.0)?$")
expect_json("videos;0;alarm" "^ON$")
expect_json("videos;1;alarm" "^OFF$")
expect_refused(--noise -1 33)

# As a shaking camera, with sensor noise too: both are said first, and the flame is still found.
eval_saying("each frame fed moved by a random offset of up to 1% of its width" --shake 1 --noise 2)
expect_json("shake" "^1(\\.0)?$")
expect_json("noise" "^2(\\.0)?$")
expect_json("videos;0;alarm" "^ON$")
expect_refused(--shake -1 5.5)

# Under lamps that pulse: said first, and the flame is still found while the empty scene stays quiet.
eval_saying("^each frame fed brightened and dimmed by up to 10% at 10 Hz" --light-pulse 10)
expect_json("light_pulse" "^10(\\.0)?$")
expect_json("videos;0;alarm" "^ON$")
expect_json("videos;1;alarm" "^OFF$")
expect_refused(--light-pulse -1 31)

# From an MJPEG camera at a low quality, said after the noise that it compresses: the
# flame is still found and the empty scene stays quiet.
eval_saying("^each frame fed with sensor noise of 2 [^\n]*\neach frame fed compressed on its own as a JPEG of quality 20"
  --jpeg-quality 20 --noise 2)
expect_json("jpeg_quality" "^20$")
expect_json("videos;0;alarm" "^ON$")
expect_json("videos;1;alarm" "^OFF$")
expect_refused(--jpeg-quality -1 4 101 0x10 50.5)

# An unknown label fails, names file and line, and evaluates nothing.
file(WRITE "${WORK}/lists/bad.csv"
  "path,label\r\n"
  "${clips}/fire.avi,fire\r\n"
  "${clips}/quiet.avi,flame\r\n")
file(REMOVE "${json}")
execute_process(COMMAND "${EXE}" eval --manifest "${WORK}/lists/bad.csv" --json "${json}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "eval with a bad label: exit ${rc}\n${err}")
if(NOT rc MATCHES "^[0-9]+$" OR rc EQUAL 0)
  fail("a bad label must end eval with a non-zero exit")
endif()
if(NOT err MATCHES "bad\\.csv:3: unknown label 'flame'")
  fail("the error must name the file, line 3 and the label")
endif()
if(NOT out STREQUAL "" OR EXISTS "${json}")
  fail("nothing may be evaluated when the manifest is bad")
endif()
