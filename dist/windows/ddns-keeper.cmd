@echo off
rem Starts ddns-keeper with its settings. Keep this file beside
rem ddns-keeper.exe, readable by SYSTEM and Administrators only: it holds
rem the token.
set DOMAIN=home.example.org
set TOKEN=
set API_URL=https://ddns.example.org/ddnsapi.php
"%~dp0ddns-keeper.exe" >> "%~dp0ddns-keeper.log"
