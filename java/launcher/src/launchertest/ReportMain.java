package launchertest;

import java.lang.management.ManagementFactory;

/** Reports what the launcher handed over: arguments, options, properties and environment. */
public final class ReportMain {
  /** The text with every character outside printable ASCII, and '\', written as \\uXXXX. */
  static String escape(String text) {
    if (text == null) return "(null)";
    StringBuilder out = new StringBuilder();
    for (char c : text.toCharArray()) {
      if (c >= 0x20 && c < 0x7f && c != '\\') out.append(c);
      else out.append(String.format("\\u%04x", (int) c));
    }
    return out.toString();
  }

  public static void main(String[] args) {
    long pid = ProcessHandle.current().pid();
    System.out.println("argc " + args.length);
    for (int i = 0; i < args.length; i++) System.out.println("arg " + i + " [" + escape(args[i]) + "]");
    for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments())
      System.out.println("option [" + escape(option) + "]");
    System.out.println("classpath [" + escape(System.getProperty("java.class.path")) + "]");
    System.out.println("property x [" + escape(System.getProperty("x")) + "]");
    System.out.println("maxMemoryMB " + Runtime.getRuntime().maxMemory() / (1024 * 1024));
    System.out.println("APP_NAME [" + escape(System.getenv("APP_NAME_" + pid)) + "]");
    System.out.println("APP_ICON [" + escape(System.getenv("APP_ICON_" + pid)) + "]");
    System.out.println("JAVA_JVM_VERSION [" + escape(System.getenv("JAVA_JVM_VERSION")) + "]");
    System.out.println("thread [" + Thread.currentThread().getName() + "]");
  }
}
