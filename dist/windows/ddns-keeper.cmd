@echo off
rem Starts ddns-keeper with its settings. Keep this file beside
rem ddns-keeper.exe, in a folder that only SYSTEM and Administrators can
rem read or change: it holds the token.
rem
rem Write each value between "NAME= and the closing quote, exactly as it is
rem meant: spaces, & and the like are kept as they stand. Write a % as %%.
set "DOMAIN=home.example.org"
set "TOKEN="
set "API_URL=https://ddns.example.org/ddnsapi.php"

rem The log grows by about 50 MB a year. At each start, a log over 10 MB is
rem kept as ddns-keeper.log.1 (in place of the one before) and a new one
rem begun.
set "LOG=%~dp0ddns-keeper.log"
if exist "%LOG%" for %%F in ("%LOG%") do if %%~zF GTR 10485760 move /y "%LOG%" "%LOG%.1" >nul
"%~dp0ddns-keeper.exe" >> "%LOG%"
