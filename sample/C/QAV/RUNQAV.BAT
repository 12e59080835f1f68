@ECHO OFF
REM Stand-in for the QAV Menu System: shows that it would start now.
ECHO.
ECHO   QAV Menu System 1.5 would start here.
ECHO   QAVPATH is %QAVPATH%
ECHO.
