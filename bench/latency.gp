# Latency against concurrency, daemon and direct client. bench/run.sh calls it with
#   gnuplot -e "datafile='...'; outfile='...'" latency.gp
set terminal pngcairo size 900,560 font ",11"
set output outfile
set title "Chat request latency against concurrency (openai row: TLS, HTTP/2, nginx mock)"
set xlabel "concurrent clients"
set ylabel "latency (µs)"
set logscale x 2
set logscale y 10
set format y "%g"
set grid xtics ytics mytics
set key top left
plot datafile using 1:2 with linespoints lw 2 pt 7 lc rgb "#c0392b" title "daemon p50", \
     datafile using 1:3 with linespoints lw 1 pt 6 dt 2 lc rgb "#c0392b" title "daemon p99", \
     datafile using 1:4 with linespoints lw 2 pt 5 lc rgb "#2471a3" title "direct p50", \
     datafile using 1:5 with linespoints lw 1 pt 4 dt 2 lc rgb "#2471a3" title "direct p99"
