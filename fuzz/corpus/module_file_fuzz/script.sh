#!/bin/sh
echo not a module
