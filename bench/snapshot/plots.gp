# Draws the snapshot benchmark's figures from the data files it wrote into `dir`:
#   gnuplot -e "dir='out'" bench/snapshot/plots.gp
set terminal pngcairo size 1000,600 noenhanced font ",10"

set output dir."/latency_cdf.png"
set title "4 KiB first writes at depth 1: latency with and without a session"
set xlabel "latency (µs, log scale)"
set ylabel "fraction of writes at or below"
set logscale x
set grid
set key bottom right
stats dir."/cdf.dat" using 1 nooutput
plot for [i=0:STATS_blocks-1] dir."/cdf.dat" index i using 1:2 with lines lw 2 title columnheader(1)

set output dir."/ratios.png"
unset logscale x
set title "Session ÷ none, per row (bars: median, whiskers: range, marks: target)"
set xlabel ""
set ylabel "ratio"
set style fill solid 0.6
set boxwidth 0.6
set xtics rotate by -60 left font ",7"
set yrange [0:*]
set key top right
set bmargin 22
set terminal pngcairo size 1400,800 noenhanced font ",10"
plot dir."/ratios.dat" using 0:2:xtic(1) with boxes title "median", \
     "" using 0:2:3:4 with yerrorbars lc rgb "black" pt 0 title "range", \
     "" using 0:5 with points pt 6 ps 1.5 lc rgb "red" title "target"
