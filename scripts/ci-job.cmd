@echo off
rem A sample CI job for Windows, run from the unpacked zip: bin\golden_live.exe
rem against the tool under test, with no console input, a JUnit file and a
rem time limit, as scripts/ci-job.sh does on Linux (see docs\windows.md).
rem
rem Usage: set QUORL_BINARY=C:\path\to\quorl.exe
rem        cmd /c ci-job.cmd [golden_live arguments...]
rem   (from a batch file too: `call ci-job.cmd` may give 1 in place of the
rem   job's status, as Wine's cmd does for 101 and 3)
rem   QUORL_BINARY  the tool under test: a path (from the current folder) or a
rem                 bare name looked up on PATH, with its .exe; unset: quorl.exe
rem                 beside the suite (the zip has none: the stand-in stays in
rem                 standin\, so that it is never tested in the tool's place)
rem   SUITE         the suite (default bin\golden_live.exe beside this file)
rem   REPORT        the JUnit file (default golden_live.xml in the current folder)
rem   TIME_LIMIT    seconds the whole run may take (default 600)
rem
rem Status: 0 every case passed; 101 a case failed, or the run was refused (a
rem bad setting: the fatal message is in the output); 124 the time limit ended
rem the run (the cases then running are named, and the JUnit file lists the cut-off
rem cases); 3 no tool to test (one line says why, no case runs, the JUnit file
rem holds a refused run); anything else: the job itself failed.
setlocal EnableExtensions DisableDelayedExpansion
set "helpers=%~dp0bin\"
if not defined SUITE set "SUITE=%~dp0bin\golden_live.exe"
for %%I in ("%SUITE%") do set "suite=%%~fI"
for %%I in ("%SUITE%") do set "bin=%%~dpI"
if not defined REPORT set "REPORT=%CD%\golden_live.xml"
for %%I in ("%REPORT%") do set "REPORT=%%~fI"
if not defined TIME_LIMIT set "TIME_LIMIT=600"
set "GOLDEN_JUNIT_PATH=%REPORT%"
rem What run-suite.sh switches on for a person, so that a failure is explained
rem in the job's log and a hung or flooding tool fails its case in seconds;
rem each stays as the job's environment sets it. (An empty variable is an
rem unset one in cmd.)
if not defined GOLDEN_EXPLAIN set "GOLDEN_EXPLAIN=1"
if not defined GOLDEN_TOOL_TIMEOUT set "GOLDEN_TOOL_TIMEOUT=10"
if not defined GOLDEN_TOOL_OUTPUT_LIMIT set "GOLDEN_TOOL_OUTPUT_LIMIT=1M"
if not defined GOLDEN_CONFINE set "GOLDEN_CONFINE=1"
rem The suite keeps the time limit itself: on it, it ends its tools, closes
rem the JUnit file with what had finished, names the cases then running,
rem removes its homes and ends with 124.
set "GOLDEN_RUN_TIMEOUT=%TIME_LIMIT%"

rem First of all the report says that the run has not finished, so that no
rem end of this job, a killed suite included, leaves an older green file.
set "doc_type=unfinished"
set "doc_case=run did not finish"
set "doc_text=ci-job.cmd started the run, and the suite did not end it: it was killed, or is still running"
call :write_document
if errorlevel 1 exit /b 1

rem The tool, as a full path, checked before any case runs.
if not defined QUORL_BINARY goto default_tool
set "origin=QUORL_BINARY"
for %%I in ("%QUORL_BINARY%") do set "given_name=%%~nxI"
if "%given_name%"=="%QUORL_BINARY%" goto tool_on_path
for %%I in ("%QUORL_BINARY%") do set "tool=%%~fI"
goto check_tool
:tool_on_path
set "tool="
for %%I in ("%QUORL_BINARY%") do set "tool=%%~$PATH:I"
set "why=no tool named %QUORL_BINARY% on PATH (QUORL_BINARY; give the name with its .exe)"
if not defined tool goto no_tool
goto check_tool
:default_tool
set "tool=%bin%quorl.exe"
set "origin=QUORL_BINARY is unset: quorl.exe beside the suite"
:check_tool
set "why=no tool at %tool% (%origin%)"
if not exist "%tool%" goto no_tool
set "why=the tool at %tool% is a folder, not a program (%origin%)"
if exist "%tool%\*" goto no_tool
for %%I in ("%tool%") do set "tool_ext=%%~xI"
set "why=the tool at %tool% is not a program, whose name ends in .exe or .com (%origin%)"
if /i "%tool_ext%"==".exe" goto tool_found
if /i "%tool_ext%"==".com" goto tool_found
goto no_tool
:tool_found
set "line=tool: %tool% (%origin%)"
call :say

rem Its version line, asked as a case runs the tool (a throw-away home, ten
rem seconds, 4 KiB), or why there is none.
set "version="
"%bin%golden_tool_version.exe" "%tool%" <nul >"%REPORT%.version"
set "version_status=%ERRORLEVEL%"
set /p version=<"%REPORT%.version"
del "%REPORT%.version" >nul 2>&1
set "line=version: none"
if not "%version_status%"=="0" set "line=version: none ("
set "line_end="
if not "%version_status%"=="0" set "line_end=)"
if "%version_status%"=="0" set "line=version: "
setlocal EnableDelayedExpansion
echo ci-job: !line!!version!!line_end!
endlocal
set "line=time limit: %TIME_LIMIT% s (TIME_LIMIT); JUnit file: %REPORT%"
call :say

set "QUORL_BINARY=%tool%"
"%suite%" --color never %* <nul
set "status=%ERRORLEVEL%"
if not "%status%"=="124" exit /b %status%
set "line=the time limit of %TIME_LIMIT% s (TIME_LIMIT) ended the run; the cases then running are named above, and %REPORT% lists every case it cut off"
call :say
exit /b 124

:no_tool
set "line=%why%"
call :say 1>&2
set "doc_type=refused"
set "doc_case=run refused"
set "doc_text=%why%"
call :write_document
exit /b 3

rem Writes "ci-job: " and the variable line.
:say
setlocal EnableDelayedExpansion
echo ci-job: !line!
endlocal
exit /b 0

rem Replaces the JUnit file with a document of one case, doc_case, whose
rem error of type doc_type says doc_text. A program of the zip writes it: in
rem UTF-8 whatever the console's code page, with the run's timestamp and host
rem name as the suite's documents have them, and replaced whole, so a reader
rem never sees half a document. It says why it could not on standard error.
rem Wine's cmd now and then fails to start a program on a busy machine and
rem says it cannot find it (status 9009): a second and third try start it.
:write_document
set "tries=1"
:write_document_again
"%helpers%golden_job_report.exe" "%REPORT%" "%doc_case%" "%doc_type%" "%doc_text%"
if not errorlevel 1 exit /b 0
set "write_status=%ERRORLEVEL%"
set /a tries+=1
if "%write_status%"=="9009" if %tries% leq 3 goto write_document_again
set "line=cannot write %REPORT%"
call :say 1>&2
exit /b 1
